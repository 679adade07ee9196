// TOML side of the configuration tree (toml++). Kept in this one file so
// that only it pays for the library's heavy header. TOML has no null: null
// values are left out when writing.
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/tree.h"

namespace korvel::config {
namespace {

// Converts a node by calling itself for the children. The root starts at depth 0, so a node at
// depth 64 is accepted and one at 65 fails. An error in a child is returned up through the levels,
// so no partial tree gets out.
Result<Tree> FromToml(const toml::node& node, int depth, std::string_view name) {
  if (depth > kMaxTreeDepth) return Failf("{}: nested deeper than {} levels", name, kMaxTreeDepth);
  if (const auto* table = node.as_table()) {
    Tree object = Tree::object();
    for (const auto& [key, value] : *table) {
      auto converted = FromToml(value, depth + 1, name);
      if (!converted) return converted;
      object[std::string(key.str())] = std::move(*converted);
    }
    return object;
  }
  if (const auto* array = node.as_array()) {
    Tree list = Tree::array();
    for (const auto& value : *array) {
      auto converted = FromToml(value, depth + 1, name);
      if (!converted) return converted;
      list.push_back(std::move(*converted));
    }
    return list;
  }
  // Each as_ function returns null for another node type, so the tests fall through until one
  // fits. Integers and floats stay apart: 1.0 does not turn into the integer 1.
  if (const auto* text = node.as_string()) return Tree(text->get());
  if (const auto* integer = node.as_integer()) return Tree(integer->get());
  if (const auto* floating = node.as_floating_point()) return Tree(floating->get());
  if (const auto* boolean = node.as_boolean()) return Tree(boolean->get());
  // Dates and times have no JSON type: they are kept as their TOML text.
  std::ostringstream text;
  // A time such as 07:32:00 becomes the string "07:32:00". Written back, it is a quoted TOML
  // string and no longer a time.
  node.visit([&text](const auto& value) { text << value; });
  return Tree(text.str());
}

// Declared ahead because the two writers call each other: tables hold arrays, and arrays hold
// tables.
Result<> ToToml(const Tree& value, int depth, toml::array& into);

// Fills the caller's table key by key. On an error `into` may be half filled, so callers return
// the error and drop the table.
Result<> ToTomlTable(const Tree& object, int depth, toml::table& into) {
  if (depth > kMaxTreeDepth) return Failf("nested deeper than {} levels", kMaxTreeDepth);
  for (const auto& [key, value] : object.items()) {
    switch (value.type()) {
      case Tree::value_t::null:
      case Tree::value_t::discarded:
      // Binary and discarded values are treated like null: the key is left out without an error,
      // so {"a": null, "b": 1} is written with b alone.
      case Tree::value_t::binary: break;
      case Tree::value_t::object: {
        toml::table table;
        // The nested table is filled completely before it moves into its parent.
        if (auto done = ToTomlTable(value, depth + 1, table); !done) return done;
        into.insert_or_assign(key, std::move(table));
        break;
      }
      case Tree::value_t::array: {
        toml::array array;
        for (const auto& item : value) {
          // Items get depth + 1 and a table among them one more, so a table inside an array of the
          // root is checked at depth 2, the same depth FromToml gives it.
          if (auto done = ToToml(item, depth + 1, array); !done) return done;
        }
        into.insert_or_assign(key, std::move(array));
        break;
      }
      case Tree::value_t::boolean: into.insert_or_assign(key, value.get<bool>()); break;
      case Tree::value_t::number_integer: into.insert_or_assign(key, value.get<std::int64_t>()); break;
      case Tree::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        // TOML integers are signed 64-bit here, while nlohmann stores parsed non-negative numbers
        // as unsigned, so ordinary values such as 8080 also take this branch. 9223372036854775807
        // still fits; one more is an error instead of wrapping to a negative number.
        if (number > static_cast<std::uint64_t>(INT64_MAX))
          return Failf("{}: integer {} is too large for TOML", key, number);
        into.insert_or_assign(key, static_cast<std::int64_t>(number));
        break;
      }
      case Tree::value_t::number_float: into.insert_or_assign(key, value.get<double>()); break;
      case Tree::value_t::string: into.insert_or_assign(key, value.get<std::string>()); break;
    }
  }
  return Ok();
}

// Appends one value to an array, with the same type rules as ToTomlTable. There is no key at this
// level, so the integer error can name only the number.
Result<> ToToml(const Tree& value, int depth, toml::array& into) {
  if (depth > kMaxTreeDepth) return Failf("nested deeper than {} levels", kMaxTreeDepth);
  switch (value.type()) {
    case Tree::value_t::null:
    case Tree::value_t::discarded:
    // A skipped item moves the later ones up: [1, null, 2] is written as [1, 2].
    case Tree::value_t::binary: return Ok();
    case Tree::value_t::object: {
      toml::table table;
      if (auto done = ToTomlTable(value, depth + 1, table); !done) return done;
      into.push_back(std::move(table));
      return Ok();
    }
    case Tree::value_t::array: {
      toml::array array;
      for (const auto& item : value) {
        if (auto done = ToToml(item, depth + 1, array); !done) return done;
      }
      // Pushed as a single element, so [[1, 2], [3]] keeps its nesting.
      into.push_back(std::move(array));
      return Ok();
    }
    case Tree::value_t::boolean: into.push_back(value.get<bool>()); return Ok();
    case Tree::value_t::number_integer: into.push_back(value.get<std::int64_t>()); return Ok();
    case Tree::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) return Failf("integer {} is too large for TOML", number);
      into.push_back(static_cast<std::int64_t>(number));
      return Ok();
    }
    case Tree::value_t::number_float: into.push_back(value.get<double>()); return Ok();
    case Tree::value_t::string: into.push_back(value.get<std::string>()); return Ok();
  }
  // The cases above all return; this line serves a path that the switch does not cover.
  return Ok();
}

}  // namespace

Result<Tree> ParseTomlTree(std::string_view text, std::string_view name) {
  try {
    // Empty text parses to an empty table, which becomes an empty object.
    const toml::table table = toml::parse(text, name);
    auto tree = FromToml(table, 0, name);
    if (!tree) return tree;
    return tree;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Failf("{}: line {}, column {}: {}", name, begin.line, begin.column, e.description());
  } catch (const std::exception& e) {
    // parse_error derives from std::exception, so its handler has to stand first or the line and
    // column would be lost. Other exceptions, such as std::bad_alloc, carry no position.
    return Failf("{}: {}", name, e.what());
  }
}

Result<std::string> EmitTomlTree(const Tree& tree) {
  try {
    // toml::table sorts its keys, so the output does not follow the insertion order of the tree.
    toml::table table;
    // The conversion finishes before anything is streamed, so an error yields no partial text.
    if (auto done = ToTomlTable(tree, 0, table); !done) return FailWrap(done.error(), "encode TOML");
    std::ostringstream out;
    out << table << "\n";
    return out.str();
  } catch (const std::exception& e) {
    return Failf("encode TOML: {}", e.what());
  }
}

}  // namespace korvel::config
