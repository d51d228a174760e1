// Does nothing: started by credential_helper_bench, it measures what the
// dynamic loader costs for the libraries the executable maps at start.
int main() { return 0; }
