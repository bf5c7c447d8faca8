// File names as text split into parts (node, drive, root, directory, name, extension,
// version): completing a name from a default, masking and building names, temporary names,
// lists with bracketed ranges, and logical names (a drive looked up in the environment).
#pragma once

#include <string>
#include <vector>

namespace xrayc {

enum Part {
    NONE = -1,
    NODE = 0,
    DRIVE = 1,
    DIR = 2,
    NAME = 3,
    EXTENSION = 4,
    VERSION = 5,
    ROOT = 6
};

// Name parts
int fnmGetPart(const std::string& sName, Part iPart, std::string* s = nullptr);
std::string& fnmMask(const std::string& sBase, const std::string& sDefault, std::string* masked,
                     bool bInvert = false);
std::string& fnmMerge(const std::string& sBase, const std::string& sDefault, std::string* merged);
std::string& fnmTrim(const std::string& sName, std::string* trimmed, int iLen);
std::string fnmTrim(const std::string& sName, int iLen);
std::string& fnmBuildName(std::string* sBuilt, const std::string& sDev, const std::string& sDir,
                          const std::string& sNam, const std::string& sExt, bool bVMS = false,
                          const std::string& sNod = std::string(),
                          const std::string& sVer = std::string());
std::string& fnmUniq(const std::string& sName, std::string* uniq);
int fnmBreakList(const std::string& sList, std::vector<std::string>* vNames, int maxnames);
int fnmBreakList(const std::string& sList, std::string* sNames, int maxnames);

// Logical names
std::string& fnmExpandDevice(const std::string& sName, std::string* expanded);
std::string& fnmTranslate(const std::string& sBase, const std::string& sDflt,
                          std::string* translated);
int fnmTransDevice(const std::string& sName, std::string* device);

std::string& fnmGetUserHomePath(std::string* s);

}  // namespace xrayc
