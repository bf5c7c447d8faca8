// Test helper: damaging one header record of a frame file in place.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "xrayc/hdr_lib.h"

// Rewrites the header record labelled label of frame file p to hold value.
inline void setHeaderRecord(const std::string& p, const char* label, const std::string& value) {
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    std::string h(xrayc::hdrNRECORDS * xrayc::hdrRECSIZE, ' ');
    io.read(&h[0], static_cast<std::streamsize>(h.size()));
    for (int r = 0; r < xrayc::hdrNRECORDS; ++r)
        if (h.compare(static_cast<size_t>(r) * xrayc::hdrRECSIZE, 8, label) == 0) {
            std::string rec = std::string(label) + value;
            rec.resize(xrayc::hdrRECSIZE, ' ');
            io.seekp(r * xrayc::hdrRECSIZE);
            io.write(rec.data(), xrayc::hdrRECSIZE);
            return;
        }
    FAIL() << "no " << label << " in " << p;
}
