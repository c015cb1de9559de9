// zemra: the command-line program; everything it does is Zemra() (zemra_command.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/zemra/zemra_command.h"

int main(int argc, char** argv) {
  return zemra::tool::Zemra({argv + 1, argv + argc}, std::cout, std::cerr);
}
