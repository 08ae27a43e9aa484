// ModuleDefinition: what a module's definition file (TAG.MDF, beside the
// module) says about the module: its description and the data files and
// directories it keeps under the host's root, which `bbshost init` creates.
//
// The file is plain text, one entry per line ('\n' or "\r\n"), at most
// kMaxDefinitionBytes. A keyword and a colon open the line; keywords and
// the words of a key are compared ignoring case:
//
//   Description: Targeted mass mailings
//   Data file: TORVSH.DAT 16000
//   Data key: unique 2 4 int32
//   Data directory: TORVSH\DATA
//
// - "Description:" gives the description (blanks around it trimmed); the
//   first such line counts.
// - "Data file: NAME LENGTH" declares a keyed data file with records of at
//   most LENGTH bytes. The "Data key:" lines after it, up to the next
//   declaration, are its keys 0, 1, ... in order; it needs at least one.
// - "Data key: unique|duplicates SEGMENT [+ SEGMENT]..." declares a key of
//   one or more segments, each "OFFSET LENGTH TYPE" with TYPE text, int16,
//   int32 or bytes (KeyedFile's key types and limits).
// - "Data directory: NAME" declares a directory.
// Names are DOS style, relative to the root, with RootPaths' limits; a name
// declared twice (ignoring case and the kind of separator) is refused.
// Numbers are plain decimals. Every other line is a note for the reader
// and is passed over, except one whose keyword starts with "Data " and is
// none of the above. A refusal names the file and the line.
// A file without declarations is valid: its module keeps nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/store/keyed_file.h"
#include "bbshost/util/status.h"

namespace bbs {

inline constexpr size_t kMaxDefinitionBytes = 64 * 1024;

struct DeclaredDataFile {
  std::string name;  // DOS style, relative to the root
  int maxRecordLength = 0;
  std::vector<KeyDef> keys;
};

struct ModuleDefinition {
  std::string description;
  std::vector<DeclaredDataFile> dataFiles;
  std::vector<std::string> directories;
};

// Parses the text of a definition file; fileName names it in refusals
// ("TORVSH.MDF line 3: ..."). A declaration whose first component is one
// of the reserved names, or such a name followed by '-' and more (SQLite's
// "-wal" and "-shm" files beside it), ignoring case, is refused: those
// are the host's.
Result<ModuleDefinition> parseModuleDefinition(
    std::string_view text, const std::string& fileName,
    const std::vector<std::string>& reserved = {});

// Reads and parses the definition file at path; refusals name the path.
Result<ModuleDefinition> readModuleDefinition(
    const std::filesystem::path& path,
    const std::vector<std::string>& reserved = {});

}  // namespace bbs
