#pragma once
// The station's base folder: where addtion/Image/ImageBin/, factorytest/, tarvikdebug.ini and
// Logs/ live. By default the program's own folder (appdir); a program's --root DIR or the
// environment variable CORVANE_ROOT points it elsewhere. An installed program's folder (/usr/bin)
// cannot be written by the operator, so there the default is the operator's own data folder,
// $XDG_DATA_HOME/corvane-station or ~/.local/share/corvane-station, created on first use. Every
// station program resolves its files through these helpers.
#include <string>

// --root (SetStationRoot) wins over CORVANE_ROOT, which wins over appdir when it can be written,
// which wins over the per-user data folder. No trailing separator (except for "/"). Decided on
// first call; call SetStationRoot before that when --root is given.
const std::wstring& StationRoot();

// How StationRoot() was chosen, so that programs can tell the operator where their files are.
enum class StationRootOrigin { Option, Environment, ProgramFolder, UserData };
StationRootOrigin StationRootOriginOf();

// The default decision without side effects: corvaneRoot and xdgDataHome/home are the
// environment's values (nullptr when unset); a relative XDG_DATA_HOME is ignored, as the XDG
// base directory rules say. An empty dir means no folder could be chosen (no HOME either).
struct StationRootChoice {
  std::wstring dir;
  StationRootOrigin origin;
};
StationRootChoice ChooseStationRoot(const char* corvaneRoot, const std::wstring& appdir,
                                    bool appdirWritable, const char* xdgDataHome,
                                    const char* home);

// One line for the operator when the root is not the program's folder, e.g.
// "station folder: /home/op/.local/share/corvane-station (per-user data folder; /usr/bin cannot
// be written; --root DIR or CORVANE_ROOT choose another)"; empty otherwise.
std::string StationRootNote();
// Empty text restores the default (CORVANE_ROOT, then appdir).
void SetStationRoot(const std::wstring& dir);

// StationRoot() + "/" + relative in the file system's encoding (for opening item files).
std::string StationPath(const std::string& relative);
std::wstring StationPathW(const std::wstring& relative);
