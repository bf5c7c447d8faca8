// Environment variables and the user's identity. A variable is also looked up with every "$"
// of its name spelt "_", because shells cannot define names holding "$"; a value that names
// another defined variable is followed to the end of the chain.
#pragma once

#include <string>

namespace xrayc {

// Status of envGetAsChar and envGetAsInt when a chain of variables leads back to a name
// already seen; the value is then empty (0 for envGetAsInt).
constexpr int ENV_CHAIN_CYCLE = -2;

bool envIsDefined(const std::string& sName);
int envGetAsChar(const std::string& sName, std::string* psValue, bool bNoRecurs = false);
int envGetAsInt(const std::string& sName, int* piValue, bool bNoRecurs = false);

std::string& usrGetUserName(std::string* s);
std::string& usrGetUserHomePath(std::string* s);

}  // namespace xrayc
