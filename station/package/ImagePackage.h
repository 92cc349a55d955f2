#pragma once
// The firmware package (flash_all.bin) and the burn preparation: the package is split into item
// files in addtion/Image/ImageBin/, the layout of that folder chooses the item table, and head.bin
// is written. Operator messages go through Zemora::ShowMessage, traces through OutputDebugPrintf.
#include <string>

#include "package/BurnItems.h"
#include "package/StationSettings.h"

// Splits the package (path as ANSI text) into item files in <root>/addtion/Image/ImageBin,
// creating the folders. All or nothing: the records are unpacked into a staging folder first and
// replace the earlier package (the items of both partition tables) only when every record was
// read and written. False, with the image folder as it was, when the package cannot be opened
// (after the message "%S 文件打开失败"), holds no records, holds two records of one name, or a
// record is refused (a name that is empty, ".", "..", or holds a path separator, a colon or a
// NUL; a size line that is not a decimal number, or a size beyond the end of the package), when
// an item file cannot be written, or when addtion, addtion/Image or addtion/Image/ImageBin is a
// link or not a folder: nothing is written through a link out of the station folder. Each
// refusal is one operator message naming the package and the reason.
bool UnpackImagePackage(const std::string& packagePath, const std::wstring& root);
// The station form: into StationRoot().
bool UnpackImagePackage(const std::string& packagePath);

// What the burn preparation takes from the main window.
struct PrepareImagesInput {
  bool factoryMode = false;   // factory test button: only factorytest/head.bin is written
  std::wstring packagePath;   // stored package path
  bool pathBoxEmpty = false;  // image path box cleared: use the files already in the folder
  bool fullErase = false;     // full-erase check box: flag bit 0 of the digest header
};

// Refuses (operator message) when the header's folder or a folder above it is a link or not a
// folder. Unpacks (unless the path box or the stored path is empty), chooses the item table into
// settings.items (FactoryItems in factory mode), applies the switches and writes head.bin. True when head.bin has been written; false stops the burn.
bool PrepareImages(const std::wstring& root, StationSettings& settings,
                   const ItemSwitches& switches, const PrepareImagesInput& input);
// The station form: StationRoot(), GetStationSettings(), ItemEnableMap().
bool PrepareImages(bool factoryMode, const std::wstring& packagePath, bool pathBoxEmpty,
                   bool fullErase);
