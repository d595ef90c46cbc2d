#include "core/log.hpp"
int main() { corvane::printOut("Corvane v1.0.0\n"); return 0; }
