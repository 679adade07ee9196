// Runs the update configuration dialogue on the terminal of a tmux pane for
// the interactive test: argv[1] is the configuration directory, the outcome
// goes to the file argv[2].
#include <cstdio>
#include <fstream>
#include <string>

#include "config/update_config.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto result = korvel::update::Init(argv[1]);
  const std::string text = result ? "ok" : "error " + result.error().Text();
  const std::string temp = std::string(argv[2]) + ".tmp";
  std::ofstream(temp) << text << "\n";
  return std::rename(temp.c_str(), argv[2]) == 0 ? 0 : 1;
}
