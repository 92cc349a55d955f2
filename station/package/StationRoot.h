#pragma once
// The station's base folder: where addtion/Image/ImageBin/, factorytest/, tarvikdebug.ini and
// Logs/ live. By default the program's own folder (appdir); a program's --root DIR or the
// environment variable CORVANE_ROOT points it elsewhere, so an installed read-only program folder
// still works. Every station program resolves its files through these helpers.
#include <string>

// --root (SetStationRoot) wins over CORVANE_ROOT, which wins over appdir. No trailing separator
// (except for "/"). Decided on first call; call SetStationRoot before that when --root is given.
const std::wstring& StationRoot();
// Empty text restores the default (CORVANE_ROOT, then appdir).
void SetStationRoot(const std::wstring& dir);

// StationRoot() + "/" + relative in the file system's encoding (for opening item files).
std::string StationPath(const std::string& relative);
std::wstring StationPathW(const std::wstring& relative);

// Takes "--root DIR" or "--root=DIR" out of argv (argc shrinks, argv stays null-terminated) and
// applies it with SetStationRoot. Returns false, with a message in *error, when --root has no
// value. Call before any other argument parsing (Qt's included).
bool TakeStationRootOption(int& argc, char** argv, std::string* error = nullptr);
