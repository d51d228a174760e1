// Stands in for a password check in a PAM stack, run by pam_exec with
// "expose_authtok": reads the password from standard input (pam_exec ends it
// with a NUL) and exits 0 when it equals the first argument, 1 otherwise.
// With a second argument, appends a line to that file on every run.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string given((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!given.empty() && (given.back() == '\0' || given.back() == '\n')) given.pop_back();
    if (argc > 2) std::ofstream(argv[2], std::ios::app) << "checked\n";
    return given == argv[1] ? 0 : 1;
}
