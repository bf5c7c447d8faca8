// The CONFIGURE command: reads and writes configuration files, edits the detector and
// correction constants in its menu, and is the rest of the program's only way to those
// values and to the mosaic tile counts a run is to use. Its one state of its own, the run's
// tile-count overrides, is a record in shell/cfgcmd.cpp written only by the override setters
// and cfgcmdResetMosaic.
#pragma once

#include <string>

#include "shell/cmdpool.h"

// The handler: 0, or -7777 when the user leaves the menu. A command that fails its checks,
// and a /READ or /WRITE that fails, leave the pool as it was.
int cfgCmd(bool bScriptMode, const CmdCommand& command, CmdCommand* poolCmd);

// An empty name asks for one. The file read or written becomes the current configuration
// file ("$1"); a failure leaves the pool as it was.
void cfgcmdRead(const std::string& name, CmdCommand* poolCmd);
void cfgcmdWrite(const std::string& name, CmdCommand* poolCmd);
// The dialogue that resets the detector values to the defaults of a detector type.
void cfgcmdSet(CmdCommand* poolCmd);

// A CONFIGURE argument named in full ("/BIAS"); raises when the pool has no CONFIGURE entry.
int cfgcmdGetAsInt(const std::string& argname);
double cfgcmdGetAsReal(const std::string& argname);

// Tile counts a run is to use: the configured count held to 1..8, or -9999 (from the frame
// header); a run's override replaces it when forced or when the count is -9999.
int cfgcmdGetXMosaic();
int cfgcmdGetYMosaic();
// -9999 clears the override; other counts are held to 1..8.
void cfgcmdSetXMosaicOverride(int n, bool bForce);
void cfgcmdSetYMosaicOverride(int n, bool bForce);
void cfgcmdResetMosaic();
