// Prints what Zemora::path reports in this process, one value per line, so a test can run it
// under a chosen name and environment (the folder caches are filled once per process).
#include <cstdio>
#include <string>

#include "zemora/code_page.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {
void Print(const std::wstring& value) {
  std::printf("%s\n", Zemora::Unicode_to_UTF8(value).c_str());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "trace") {
    Zemora::EmitTrace("trace line\n");
    return 0;
  }
  Print(Zemora::path::app());
  Print(Zemora::path::appdir());
  const std::wstring& name = Zemora::path::appname(false);
  Print(name);
  Zemora::path::appname(true);
  Print(name);  // the same cache, rewritten by the second call
  Print(Zemora::path::temp());
  Print(Zemora::path::appdata());
  Print(Zemora::path::desktop());
  return 0;
}
