// The progress link's data messages: histograms and statistics tables, per-frame and
// per-reflection data, spot profiles, the sample map, twin laws, and least-squares and
// Monte-Carlo results. Every sender is silent while the link is off or has no clients. They
// send through the framing of link/inti_lib.h; the program's entry registers some of them with
// the lower modules that raise their messages.
#pragma once

#include <string>

#include "crystal/samp_lib.h"
#include "refine/zentals.h"
#include "reflections/rf_lib.h"
#include "xrayc/cub_lib.h"
#include "xrayc/mat_lib.h"

// Histograms. A table is row-major, nCols values a row: the row's lower and upper limit,
// then the values.
void intiSendBegOfHis(int iRun, int iFrame, const std::string& id, int nRows, int nCols,
                      const std::string& title);
void intiSendHisSampleInfo(int iRun, int iFrame, int iSample, int iComponent, int iInFile,
                           int iSatellites);
void intiSendHisX(int iRow, int lo, int hi);
void intiSendHisX(int iRow, float lo, float hi);
void intiSendHisX(int iRow, double lo, double hi);
void intiSendHisY(int iRow, int iCol, int value);
void intiSendHisY(int iRow, int iCol, float value);
void intiSendHisY(int iRow, int iCol, double value);
void intiSendEndOfHis();
// Coverage table: at least 12 values a row; a narrower table (or none) sends nothing.
void intiSendCoverage(const std::string& sTitle, const double* histo, int nRows, int nCols,
                      int iSample, int iComponent, int iInFile, int iSatellites);
// Statistics table: at least 22 values a row; a narrower table (or none) sends nothing.
void intiSendStatHisto(const std::string& sTitle, const std::string& sLabel, const double* histo,
                       int nRows, int nCols, int iSample, int iComponent, int iInFile,
                       int iSatellites);

// Integration. perFrame: 18 quantities along the first index, one row per component along
// the second (row 0 all components together when there are several). rf: the 12 records
// of one spot.
void intiSendPerFrameData(int nComponents, int iRun, int iFrame,
                          const xrayc::XCMatrix<float>& perFrame);
void intiSendPerReflData(const SampCompound& samp, int iRun, int iFrame, const RfReflection* rf);
void intiSendProfile(int iRun, int iRegion, int nRegions, const xrayc::XCCube<float>& p,
                     int nContrib, double wt);
void intiSendSampleMap(const SampCompound& samp);

// Twin laws of a sample. iMap: the file's component numbers of the sample's components;
// buf: the 3 by 3 law stored column by column.
void intiSendBegTwinLaws(int iSample, int nSamples, int nComponents, const int* iMap);
void intiSendTwinLaw(int iComponent, int jComponent, const float* buf);
void intiSendEndTwinLaws();

// Least squares. iMap: 8 entries; iRun and iFrame -9999 take the link's tags.
void intiSendLSData(ZentaLSResultsType iType, int iSample, int nSamples, const int* iMap,
                    int iComponent, int nComponents, int iRun, int iFrame, const ZentaLSResults& r);
void intiSendBegSimProgress();
void intiSendSimProgress(int iSim, int nSimulations, int iSample, int nSamples,
                         const ZentaLSSingleSimulation& r);
void intiSendEndSimProgress();
void intiSendSimData(int nSimulations, int iSample, int nSamples, const int* iMap, int nComponents,
                     const ZentaLSSimResults& r);
