// The floor of the start-up benchmark: a program that starts and does nothing.
int main() { return 0; }
