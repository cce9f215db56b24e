# Writes the tables of the game's event or operation codes from their list
# (one name a line in code order; "#" lines are comments; a name followed by
# "*" also becomes a named constant).
#   cmake -DLIST=<list.txt> -DKIND=event|operation -DFIRST=<first code>
#         -DOUT_H=<header> -DOUT_CPP=<source> -P codes_gen.cmake
cmake_minimum_required(VERSION 3.25)

if(KIND STREQUAL "event")
  set(Kind Event)
  set(ns ev)
  set(file evcodes_gen)
elseif(KIND STREQUAL "operation")
  set(Kind Operation)
  set(ns op)
  set(file opcodes_gen)
else()
  message(FATAL_ERROR "codes_gen: KIND must be event or operation, not '${KIND}'")
endif()

file(STRINGS "${LIST}" lines ENCODING UTF-8)
set(names "")
set(constants "")
set(code ${FIRST})
set(line_no 0)
foreach(line IN LISTS lines)
  math(EXPR line_no "${line_no} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)( +\\*)?$")
    message(FATAL_ERROR "${LIST}:${line_no}: a line is a name, optionally followed by \" *\": '${line}'")
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_2)
    if("${name}" IN_LIST constant_names)
      message(FATAL_ERROR "${LIST}:${line_no}: ${name} is marked twice")
    endif()
    list(APPEND constant_names "${name}")
    string(APPEND constants "inline constexpr ${Kind}Code ${name} = ${code};\n")
  endif()
  string(APPEND names "    \"${name}\",\n")
  math(EXPR code "${code} + 1")
endforeach()
math(EXPR count "${code} - ${FIRST}")
if(count EQUAL 0)
  message(FATAL_ERROR "${LIST}: no names")
endif()
math(EXPR last "${code} - 1")
cmake_path(GET LIST FILENAME list_name)

set(header "// Names of the game's ${KIND} codes (${FIRST} to ${last}), the text form of a code
// and the named codes that this program's handlers register for.
// Generated at build time from src/photon/${list_name}: edit the list.
#pragma once

#include <string>
#include <string_view>

#include \"photon/value.h\"

namespace orv::photon {

inline constexpr ${Kind}Code kFirst${Kind}Code = ${FIRST};
inline constexpr ${Kind}Code kLast${Kind}Code = ${last};

// Whether the code has a name (${FIRST} to ${last}).
bool IsKnown${Kind}Code(${Kind}Code code);
// The code's name, or an empty view for an unknown code.
std::string_view ${Kind}CodeName(${Kind}Code code);
// The code's name, or \"${Kind}(\" + signed decimal code + \")\".
std::string ${Kind}CodeString(${Kind}Code code);

namespace ${ns} {
${constants}}  // namespace ${ns}

}  // namespace orv::photon
")

set(source "// Generated at build time from src/photon/${list_name}: edit the list.
#include \"photon/${file}.h\"

#include <array>

namespace orv::photon {
namespace {

// Index i holds the name of code ${FIRST} + i.
constexpr std::array<std::string_view, ${count}> kNames = {
${names}};

}  // namespace

bool IsKnown${Kind}Code(${Kind}Code code) { return code >= kFirst${Kind}Code && code <= kLast${Kind}Code; }

std::string_view ${Kind}CodeName(${Kind}Code code) {
  if (!IsKnown${Kind}Code(code)) return {};
  return kNames[static_cast<std::size_t>(code - kFirst${Kind}Code)];
}

std::string ${Kind}CodeString(${Kind}Code code) {
  if (IsKnown${Kind}Code(code)) return std::string(${Kind}CodeName(code));
  return \"${Kind}(\" + std::to_string(code) + \")\";
}

}  // namespace orv::photon
")

# Written only when changed, so that a regenerated list recompiles only what changed.
file(CONFIGURE OUTPUT "${OUT_H}" CONTENT "${header}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_CPP}" CONTENT "${source}" @ONLY)
