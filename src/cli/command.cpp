/*
 * Implements the command tree: naming, flags, child lookup, output and argument checks. Parents
 * own their children and each child points back to its parent, so paths are built by walking up,
 * while writers and the pre-help check are read from the root alone. A child with a condition is
 * attached only if that condition holds, and name lookup puts off asking it as long as it can.
 * Direct output and stream output end in the same writer.
 */
#include "cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "logging/writer.h"

namespace korvel::cli {

// An unbuffered stream over a writer: each insertion reaches the writer at
// once, so stream output and direct writer output keep their order.
struct Command::WriterStream {
  class Buffer final : public std::streambuf {
   public:
    explicit Buffer(logging::Writer& writer) : writer_(writer) {}

   protected:
    // No put area is ever set, so a single character lands here and is written at once. An eof
    // argument carries no character and counts as success; answering eof after a failed write
    // makes the stream go bad.
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      char ch = traits_type::to_char_type(c);
      return writer_.Write(std::string_view(&ch, 1)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
      return writer_.Write(std::string_view(data, static_cast<std::size_t>(n))) ? n : 0;
    }

   private:
    logging::Writer& writer_;
  };

  explicit WriterStream(logging::Writer& writer) : buffer(writer), stream(&buffer) {}
  Buffer buffer;
  std::ostream stream;
};

namespace {

logging::Writer& ProcessStdout() {
  static logging::FdWriter writer(STDOUT_FILENO);
  return writer;
}

logging::Writer& ProcessStderr() {
  static logging::FdWriter writer(STDERR_FILENO);
  return writer;
}

}  // namespace

// Defined here, where WriterStream is complete, since the unique pointers to it need that to
// destroy it.
Command::Command() = default;
Command::~Command() = default;

// The target gets the default at once, so it is valid even if the flag is never given. It must
// outlive the flag, which keeps the pointer.
Flag TextFlag(std::string* target, std::string name, char shorthand, std::string default_value, std::string usage) {
  *target = default_value;
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.usage = std::move(usage);
  flag.default_text = std::move(default_value);
  flag.text = target;
  return flag;
}

Flag BoolFlag(bool* target, std::string name, char shorthand, bool default_value, std::string usage) {
  *target = default_value;
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.usage = std::move(usage);
  flag.default_text = default_value ? "true" : "false";
  flag.boolean = target;
  return flag;
}

std::string Command::Name() const {
  std::size_t end = use.find(' ');
  return use.substr(0, end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command& Command::AddFlag(Flag flag) {
  flags_.push_back(std::move(flag));
  return *this;
}

Flag* Command::LookupFlag(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) {
  // '\0' marks a flag without shorthand; without this check it would match the first such flag.
  if (shorthand == '\0') return nullptr;
  for (Flag& f : flags_) {
    if (f.shorthand == shorthand) return &f;
  }
  return nullptr;
}

// A help flag the command defined itself wins, and an h already taken leaves this one without
// shorthand. AddCommand calls this, so a command's own flags should be added before it joins the
// tree.
void Command::EnsureHelpFlag() {
  if (LookupFlag("help") != nullptr) return;
  Flag help = BoolFlag(&help_requested, "help", LookupShorthand('h') ? '\0' : 'h', false, "help for " + Name());
  help.hidden = true;  // the help layout never lists it
  flags_.push_back(std::move(help));
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  child->EnsureHelpFlag();
  EnsureHelpFlag();
  children_.push_back(std::move(child));
  return children_.back().get();
}

bool Command::Attached() const {
  if (!condition) return true;
  // The condition runs at most once per command; its answer is kept, so listing and lookup agree.
  if (!attached_.has_value()) attached_ = condition();
  return *attached_;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> attached;
  attached.reserve(children_.size());
  for (const auto& c : children_) {
    if (c->Attached()) attached.push_back(c.get());
  }
  return attached;
}

std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> sorted = Commands();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

Command* Command::FindChild(std::string_view name) const {
  // Unconditional children go first, so finding one never runs a condition; the second pass
  // compares the name before calling Attached for the same reason. An unconditional child
  // therefore hides a conditional one of the same name, whatever their order.
  for (const auto& c : children_) {
    if (!c->condition && c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    if (c->condition && c->Name() == name && c->Attached()) return c.get();
  }
  return nullptr;
}

bool Command::HasChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->condition; }) ||
         std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->Attached(); });
}

logging::Writer& Command::OutWriter() const {
  const Command& root = Root();
  return root.out_ != nullptr ? *root.out_ : ProcessStdout();
}

logging::Writer& Command::ErrWriter() const {
  const Command& root = Root();
  return root.err_ != nullptr ? *root.err_ : ProcessStderr();
}

std::ostream& Command::Out() const {
  const Command& root = Root();
  if (!root.out_stream_) root.out_stream_ = std::make_unique<WriterStream>(OutWriter());
  return root.out_stream_->stream;
}

std::ostream& Command::Err() const {
  const Command& root = Root();
  if (!root.err_stream_) root.err_stream_ = std::make_unique<WriterStream>(ErrWriter());
  return root.err_stream_->stream;
}

void Command::SetWriters(logging::Writer* out, logging::Writer* err) {
  out_ = out;
  err_ = err;
  // The cached streams refer to the old writers, so they are dropped and rebuilt on next use.
  // References obtained earlier from Out or Err are invalid afterwards.
  out_stream_.reset();
  err_stream_.reset();
}

Result<> Command::RunPreHelpCheck() const {
  const Command& root = Root();
  if (!root.pre_help_check_) return Ok();
  return root.pre_help_check_();
}

ArgsRule ExactArgs(int n) {
  // n is captured by value because the rule outlives this call. With n as 2 and one argument
  // given, the text starts "missing required argument(s): expected 2, got 1".
  return [n](const Command& command, const std::vector<std::string>& args) -> Result<> {
    int got = static_cast<int>(args.size());
    if (got == n) return Ok();
    const char* what = got < n ? "missing required argument(s)" : "too many arguments";
    return Failf("{}: expected {}, got {}\n\nUsage: {}\nExample: {}\n", what, n, got, command.UseLine(),
                 command.example);
  };
}

}  // namespace korvel::cli
