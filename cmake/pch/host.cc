// The source of the targets that build each kind's precompiled headers (cmake/qchain.cmake).
int main() { return 0; }
