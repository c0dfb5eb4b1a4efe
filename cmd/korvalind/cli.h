#pragma once

// The pieces of the korvalind command line that every subcommand shares:
// where the data lives, which directories are authorised, the service token
// and the device id. Everything here reads flags and the environment only;
// there is no configuration file.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::cli {

inline constexpr std::string_view kVersion = "1.0.0";

// The fixed usage text printed by `help` and on command-line errors.
std::string_view UsageText();

// The environment, behind a function so tests can set it without touching the
// process's own.
using Getenv = std::string (*)(const char* name);
std::string ProcessGetenv(const char* name);

// The data directory when --out is empty: KORVALIN_DATA_DIR made absolute,
// else the user's configuration directory joined with "korvalin", else
// ~/.korvalin, else the relative "korvalind-out" after two warning lines on
// `warnings`.
std::string DefaultDataDir(Getenv getenv, std::string* warnings);

// The --allow values in order, then KORVALIN_ALLOWED_ROOTS split at commas;
// entries trimmed, blanks dropped, nothing else judged here.
std::vector<std::string> ResolveAllowedRoots(const std::vector<std::string>& allow_flags,
                                             Getenv getenv);

// The first non-blank of --token, --token-file, KORVALIN_TOKEN,
// KORVALIN_TOKEN_FILE (each trimmed); a token file's whole content, trimmed,
// is the token. An unreadable file fails with "读取令牌文件失败: ...".
base::Result<std::string> ResolveToken(std::string_view token_flag,
                                       std::string_view token_file_flag, Getenv getenv);

// The host name, or "unknown-device".
std::string DefaultDeviceID();

// Subcommands; each returns the process's exit status. `args` are the
// arguments after the subcommand word.
int RunScan(const std::vector<std::string>& args, FILE* out, FILE* err);
int RunRoots(const std::vector<std::string>& args, FILE* out, FILE* err);
// `admin status|setup|verify`: reads credentials from `in`.
int RunAdmin(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err);
// Merges same-person clusters of the published people, without recomputing
// embeddings.
int RunFaceMerge(const std::vector<std::string>& args, FILE* out, FILE* err);
// Reruns face analysis and clustering over the catalog, reusing thumbnails.
int RunFaceReindex(const std::vector<std::string>& args, FILE* out, FILE* err);
// Runs the face engine on image files and prints what it finds.
int RunFaceProbe(const std::vector<std::string>& args, FILE* out, FILE* err);
// Serves until SIGINT, SIGTERM or (KORVALIN_EXIT_WITH_PARENT=1) the parent's exit.
int RunServe(const std::vector<std::string>& args, FILE* out, FILE* err);

// Writes all of `text` to `stream`.
void Print(FILE* stream, std::string_view text);

}  // namespace korvalin::cli
