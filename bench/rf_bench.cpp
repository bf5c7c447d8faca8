// Reflection files: writing and reading whole files of each form (long, short and modulated
// text, binary) from the page cache, beside copying the same bytes from the page cache with
// fread and fwrite and from memory with memcpy. The argument is the record count; a plain run
// takes one million records, --benchmark_filter=/5000000 the five-million case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "reflections/rf_lib.h"

namespace {

struct Form {
    const char* ext;
    bool shortForm;
};
const Form kForms[] = {{".raw", false}, {".hkl", true}, {".ram", false}, {"._rb", false}};

std::string benchDir() {
    static const std::string dir = benchMakeTempDir("rf_bench");
    return dir;
}

// Records with the spread of an integration run's output.
const std::vector<RfReflection>& pool() {
    static const std::vector<RfReflection> recs = [] {
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<RfReflection> v(4096);
        for (RfReflection& r : v) {
            r.iHKLs = HKLs(int(gen() % 61) - 30, int(gen() % 61) - 30, int(gen() % 41) - 20,
                           int(gen() % 3) - 1, 0, 0);
            r.fI = std::pow(10.0f, 5.0f * u(gen)) - 2.0f;
            r.fSigma = 0.5f + std::sqrt(std::fabs(r.fI));
            r.iBatNo = int(gen() % 20) + 1;
            for (int i = 0; i < 3; ++i) {
                r.cosI[i] = 2.0f * u(gen) - 1.0f;
                r.cosD[i] = 2.0f * u(gen) - 1.0f;
                r.xyzObs[i] = 1000.0f * u(gen);
                r.xyzPred[i] = 1000.0f * u(gen);
            }
            r.status.bitmask(int(gen() % 0x7fff));
            r.fCorLPAF = 0.5f + u(gen);
            r.fCorrel = u(gen);
            r.fAccumTime = 10.0f * u(gen);
            r.fSwing = -30.0f;
            r.fRot = 360.0f * u(gen);
            r.iAxis = 2;
            r.iSTL = int(gen() % 8000);
            r.iPkSum = int(gen() % 1000000);
            r.iBgSum = int(gen() % 100000);
            r.fRotRel = u(gen);
            r.iCryst = 1;
            r.fPkFrac = u(gen);
            r.iKey = int(gen() % 100000000);
            r.iMult = int(gen() % 48) - 24;
            r.fCorLorentz = 1.0f + u(gen);
            r.fXYGeo = CoordXYGeo(500.0f * u(gen), 500.0f * u(gen));
            r.fChi = 54.74f;
            r.fOtherAngle = 90.0f * u(gen);
            r.iComponentNum = 1 + int(gen() % 2);
        }
        return v;
    }();
    return recs;
}

void writeRecords(const std::string& name, const char* mode, bool shortForm, long n) {
    int ier;
    RfFile* fp = rfOpen(name, "", mode, &ier, shortForm);
    if (fp == nullptr) std::abort();
    const std::vector<RfReflection>& p = pool();
    for (long i = 0; i < n; ++i) rfWrite(fp, p[i & 4095], 0);
    if (rfClose(fp) != 0) std::abort();
}

// One input file per form and record count, written once.
std::string inputFile(const Form& f, long n) {
    static std::map<std::string, std::string> made;
    const std::string key = std::string(f.ext) + std::to_string(n);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    const std::string name = benchDir() + "/in_" + std::to_string(n) + f.ext;
    writeRecords(name, "w", f.shortForm, n);
    return made[key] = name;
}

void setBytes(benchmark::State& state, const std::string& name, long n) {
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(std::filesystem::file_size(name)));
}

// Writes into an emptied file in place: the formatting and the page cache, without the final
// sync to disk that a file written whole adds at its close.
void BM_Write(benchmark::State& state) {
    const Form& f = kForms[state.range(0)];
    const long n = state.range(1);
    const std::string out = benchDir() + "/out" + f.ext;
    for (auto _ : state) {
        state.PauseTiming();
        std::FILE* t = std::fopen(out.c_str(), "w");
        if (t == nullptr) std::abort();
        std::fclose(t);
        state.ResumeTiming();
        writeRecords(out, "a", f.shortForm, n);
    }
    setBytes(state, out, n);
}

void BM_Read(benchmark::State& state) {
    const Form& f = kForms[state.range(0)];
    const long n = state.range(1);
    const std::string in = inputFile(f, n);
    for (auto _ : state) {
        int ier;
        RfFile* fp = rfOpen(in, "", "r", &ier, false);
        if (fp == nullptr) std::abort();
        RfReflection r;
        long got = 0;
        while (rfReadLine(fp, &r) == 0) ++got;
        rfClose(fp);
        if (got != n) std::abort();
        benchmark::DoNotOptimize(r.fI);
    }
    setBytes(state, in, n);
}

// The same bytes read with fread in 64 KB blocks, as a file copy reads them.
void BM_CatRead(benchmark::State& state) {
    const Form& f = kForms[state.range(0)];
    const long n = state.range(1);
    const std::string in = inputFile(f, n);
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        std::FILE* fp = std::fopen(in.c_str(), "rb");
        size_t got;
        size_t sum = 0;
        while ((got = std::fread(buf.data(), 1, buf.size(), fp)) > 0) sum += got;
        std::fclose(fp);
        benchmark::DoNotOptimize(sum);
    }
    setBytes(state, in, n);
}

// The same bytes written with fwrite in 64 KB blocks into an emptied file.
void BM_CatWrite(benchmark::State& state) {
    const Form& f = kForms[state.range(0)];
    const long n = state.range(1);
    const std::string in = inputFile(f, n);
    const std::string out = benchDir() + "/cat" + f.ext;
    const size_t bytes = std::filesystem::file_size(in);
    std::vector<char> buf(1 << 16, 'x');
    for (auto _ : state) {
        std::FILE* fp = std::fopen(out.c_str(), "wb");
        for (size_t done = 0; done < bytes; done += buf.size())
            std::fwrite(buf.data(), 1, std::min(buf.size(), bytes - done), fp);
        std::fclose(fp);
    }
    setBytes(state, in, n);
}

// The same number of bytes copied from memory to memory.
void BM_Memcpy(benchmark::State& state) {
    const Form& f = kForms[state.range(0)];
    const long n = state.range(1);
    const std::string in = inputFile(f, n);
    const size_t bytes = std::filesystem::file_size(in);
    std::vector<char> a(bytes, 'a'), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    }
    setBytes(state, in, n);
}

void forms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"form", "n"});
    for (long n : {1000000L, 5000000L})
        for (int f = 0; f < 4; ++f) b->Args({f, n});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Write)->Apply(forms);
BENCHMARK(BM_Read)->Apply(forms);
BENCHMARK(BM_CatRead)->Apply(forms);
BENCHMARK(BM_CatWrite)->Apply(forms);
BENCHMARK(BM_Memcpy)->Apply(forms);

}  // namespace

int main(int argc, char** argv) {
    // Without a filter of the caller's, the plain run skips the five-million case.
    return benchMain(argc, argv, "/n:1000000", benchDir());
}
