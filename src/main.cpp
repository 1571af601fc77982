// kiv: the storage server and its command-line tool.
#include <cstdio>

int main() {
  std::fputs("kiv 1.0.8\nusage: kiv [-c kiv.json] [-s stop|export|import] ...\n", stderr);
  return 0;
}
