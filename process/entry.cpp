// The process start-up: the routine that calls the program's main, and the normal end.
#include <unistd.h>

namespace please {
void main();
}

int main() {
  please::main();
  ::_exit(0);
}
