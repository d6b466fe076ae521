// The entry point of the programs that link one layer's library alone;
// they are built, never run.
int main() { return 0; }
