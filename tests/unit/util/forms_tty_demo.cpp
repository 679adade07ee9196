// A small interactive form for the tmux test: runs on the terminal of its
// pane and writes the answers, or the error, to the file named by argv[1].
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/forms.h"

using namespace korvel;
using namespace korvel::forms;

template <typename T>
T& At(Form& form, std::size_t page, std::size_t index) {
  T* field = form.Get<T>(page, index);
  // Ends the program before any result is written, so the waiting test sees no file instead of a
  // wrong answer.
  if (field == nullptr) std::abort();
  return *field;
}

// An aborted form still counts as a successful run: its error goes into the result file and the
// exit code is 0. Code 2 means wrong arguments, 1 a failed rename.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Form form;
  form.pages.push_back(Page{.title = {},
                            .fields = {MultiSelect{.title = "Days",
                                                   .options = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                               "Saturday", "Sunday"}}}});
  form.pages.push_back(Page{
      .title = {},
      .fields = {Input{
          .title = "Start", .placeholder = "02:00", .char_limit = 5, .validate = [](std::string_view text) -> Result<> {
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            const auto colon = text.find(':');
            // The order matters: a missing colon fails the first test, and the size test keeps the
            // indices after it in range. "2:00" has its colon at 1 and size 4 and passes; "02:0"
            // has it at 2 and would need size 5.
            const bool shaped = (colon == 1 || colon == 2) && text.size() == colon + 3 && digit(text[0]) &&
                                digit(text[colon - 1]) && digit(text[colon + 1]) && digit(text[colon + 2]);
            // The hour is one or two digits by now, so stoi cannot throw. Refuses "24:00" and
            // "12:60".
            if (!shaped || std::stoi(std::string(text.substr(0, colon))) > 23 || text[colon + 1] > '5') {
              return Fail("expected HH:MM format");
            }
            return Ok();
          }}}});
  form.pages.push_back(
      Page{.title = {},
           .fields = {Confirm{.title = "Check?"}, Select{.title = "Colour", .options = {"Red", "Green", "Blue"}}}});
  auto result = RunForm(form);

  std::string text;
  if (result) {
    text = "ok days=";
    for (std::size_t day : At<MultiSelect>(form, 0, 0).value) text += std::to_string(day) + ",";
    text += " start=" + At<Input>(form, 1, 0).value;
    text += " check=" + std::to_string(At<Confirm>(form, 2, 0).value);
    text += " colour=" + std::to_string(At<Select>(form, 2, 1).value);
  } else {
    text = "error " + result.error().Text() + " aborted=" + std::to_string(IsAborted(result.error()));
  }
  // The test waits for the file to appear, so it is written under another name and renamed once
  // complete. The unnamed stream closes at the end of its statement, before the rename.
  const std::string temp = std::string(argv[1]) + ".tmp";
  std::ofstream(temp) << text << "\n";
  return std::rename(temp.c_str(), argv[1]) == 0 ? 0 : 1;
}
