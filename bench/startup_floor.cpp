// The start-up floor: a program that does nothing but is linked like korvel,
// so the dynamic loader maps and relocates the same shared libraries.
int main() { return 0; }
