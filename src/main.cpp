// The program entry: runs the host. Its arguments are not looked at.

#include <cstdlib>

#include "lib.hpp"

int main() { std::_Exit(brenvo::run_program()); }
