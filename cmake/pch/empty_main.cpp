// The precompiled headers of executables need an executable of their own to be built in.
int main() { return 0; }
