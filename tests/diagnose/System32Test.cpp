// The whole system as a test: every DLL of this system's System32 (a Wine prefix's, under Wine)
// diagnosed and then loaded by the plain loader, one after another in this one process. The
// diagnosis finds nothing in the way exactly where the loader loads the DLL; every place they
// disagree must be one of the cases explained below, and the figures are printed for the record.

#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

using Kind = LoadDiagnosis::Kind;

std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::string withoutDll(const std::string& name) {
    const std::string lower = folded(name);
    return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0 ? lower.substr(0, lower.size() - 4)
                                                                               : lower;
}

// What Wine's DLL overrides turn off for this process, as Wine reads WINEDLLOVERRIDES ("a,b=mode;c=mode",
// an empty mode or "d" meaning disabled): the build's wine-run sets it, and its fresh prefix holds no
// overrides of its own.
std::set<std::string> disabledByWine() {
    std::set<std::string> disabled;
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    std::string text = overrides != nullptr ? overrides : "";
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string entry = text.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        const std::string mode = equals == std::string::npos ? std::string() : folded(entry.substr(equals + 1));
        if (equals != std::string::npos && (mode.empty() || mode == "d" || mode == "disabled")) {
            const std::string names = entry.substr(0, equals);
            std::size_t from = 0;
            while (from <= names.size()) {
                const std::size_t comma = std::min(names.find(',', from), names.size());
                disabled.insert(withoutDll(names.substr(from, comma - from)));
                from = comma + 1;
            }
        }
        start = end + 1;
    }
    return disabled;
}

struct Disagreement {
    std::string dll;
    std::string loader;
    std::string diagnosis;
    // How the test knows, or empty where nothing explains it.
    std::string because;
};

TEST(System32, TheDiagnosisAgreesWithTheLoaderOnEveryDllOrTheTestSaysWhyNot) {
    if (!underWine()) {
        GTEST_SKIP() << "a Wine prefix's System32: on Windows, loading every system DLL is no test to run";
    }
    const std::filesystem::path system = systemFolder();
    ASSERT_FALSE(system.empty());
    std::vector<std::filesystem::path> dlls;
    for (const auto& entry : std::filesystem::directory_iterator(system)) {
        if (entry.is_regular_file() && folded(entry.path().extension().u8string()) == ".dll") {
            dlls.push_back(entry.path());
        }
    }
    std::sort(dlls.begin(), dlls.end());
    ASSERT_FALSE(dlls.empty());
    const std::set<std::string> disabled = disabledByWine();

    std::size_t loaded = 0;
    std::size_t nothingFound = 0;
    std::vector<Disagreement> disagreements;
    for (const std::filesystem::path& file : dlls) {
        const std::string name = file.filename().u8string();
        ErrorCode unknown;
        const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(file), LoadSearch::plain, unknown);
        ASSERT_FALSE(unknown) << name << ": " << unknown.toString();
        ErrorCode error;
        SharedLibrary library = SharedLibrary::load(pathOf(file), error);
        const bool wasLoaded = !error;
        if (wasLoaded) {
            library.close();
            ++loaded;
        }
        const bool clear = diagnosis.kind == Kind::nothingFound;
        nothingFound += clear ? 1 : 0;
        if (wasLoaded == clear) {
            continue;
        }
        Disagreement d{name, wasLoaded ? std::string("loaded") : error.toString(), diagnosis.text(error), ""};
        const bool onlyFunctions =
            std::all_of(diagnosis.faults.begin(), diagnosis.faults.end(),
                        [](const LoadDiagnosis::Fault& fault) { return fault.kind == Kind::functionMissing; });
        if (!wasLoaded && clear && disabled.count(withoutDll(name)) != 0 && error.value() == 126) {
            d.because = "WINEDLLOVERRIDES disables it (an empty mode), so Wine refuses it whatever the file holds";
        } else if (!wasLoaded && clear && error.value() == 1114) {
            const LoadEachResult each = loadEach(diagnosis, LoadSearch::plain);
            if (each.failed && each.failure.value() == 1114) {
                d.because = "its initialisation fails here, as loading each DLL in turn shows: " + each.text(diagnosis);
            }
        } else if (wasLoaded && onlyFunctions) {
            d.because = "Wine bound the functions lacking to stubs, and nothing called them at load";
        }
        disagreements.push_back(d);
    }

    std::cout << "System32 (" << system.u8string() << "): " << dlls.size() << " DLLs, " << loaded << " loaded, "
              << dlls.size() - loaded << " not; the diagnosis found nothing in the way of " << nothingFound << "; "
              << dlls.size() - disagreements.size() << " agree, " << disagreements.size() << " disagree\n";
    std::vector<std::string> unexplained;
    for (const Disagreement& d : disagreements) {
        std::cout << "  " << d.dll << ": loader " << d.loader << "; diagnosis: " << d.diagnosis << "\n    "
                  << (d.because.empty() ? std::string("UNEXPLAINED") : "because " + d.because) << '\n';
        if (d.because.empty()) {
            unexplained.push_back(d.dll);
        }
    }
    EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " disagreements not explained, the first "
                                     << unexplained.front();
}

} // namespace
} // namespace storage::sharedlib::testkit
