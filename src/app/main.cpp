#include "app/Application.hpp"

int main(int argc, char** argv) { return velmora::runApplication(argc, argv); }
