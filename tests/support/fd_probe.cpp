// Test helper: writes its view of the process to stdout, one fact a line, so tests can check
// what a spawned child inherits: "fd N" for each open descriptor, "stdin eof" or "stdin data",
// "cwd PATH", "arg N VALUE", "env NAME". With the argument "sleep" it then sleeps for a minute;
// with "exit N" it exits with that code.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  DIR* dir = opendir("/proc/self/fd");
  int own = dir ? dirfd(dir) : -1;
  while (dir) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) std::printf("fd %d\n", fd);
  }
  if (dir) closedir(dir);
  char c;
  std::printf("stdin %s\n", read(0, &c, 1) == 0 ? "eof" : "data");
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) std::printf("cwd %s\n", cwd);
  for (int i = 0; i < argc; ++i) std::printf("arg %d %s\n", i, argv[i]);
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::printf("env %.*s\n", eq ? static_cast<int>(eq - *e) : static_cast<int>(std::strlen(*e)), *e);
  }
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "sleep") == 0) sleep(60);
  if (argc > 2 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  return 0;
}
