// The program that builds the tests' precompiled header (the top CMakeLists.txt); it does
// nothing itself.
int main() {
  return 0;
}
