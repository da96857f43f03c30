// zv_calls_bench: what the plug-in's calls on keys and certificates, and on
// the device's information, cost.
// Each row times one PalisorCore operation (the object every plug-in call
// runs) on a logged-in software token, real time per call, and reports the
// module calls and searches (C_FindObjectsInit) one call makes, counted on
// kCountedCalls more calls after the timed ones.
//
//     zv_calls_bench [Google Benchmark options]
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "CallsToken.h"
#include "pki/Exception.h"

namespace {

using callsbench::CallsToken;

constexpr int kCountedCalls = 8;
const std::string kText = "Payment order 17: 1500.00 RUB to Demo Supplier Ltd.";
// A GOST R 34.11-2012-256 hash as a page hands it over.
const std::string kHash =
    "5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a:5a";

struct Row {
    const char *name;
    std::function<void(CallsToken &)> call;
};

const Row kRows[] = {
    {"getDeviceLabel",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(
             t.core().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_LABEL, std::string>(t.device()));
     }},
    {"getDeviceInfo(PINS_INFO)",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(
             t.core().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_PINS_INFO, Pkcs11DeviceBase::Pins>(t.device()));
     }},
    // The other page's call logs the token out; the page's own call then
    // logs it in again with the PIN it logged in with.
    {"otherPage+enumerateKeys",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(
             t.otherPage().getDeviceInfo<Pkcs11DeviceBase::TOKEN_INFO_IS_LOGGED_IN, bool>(t.device()));
         benchmark::DoNotOptimize(t.core().enumerateKeys(t.device(), ""));
     }},
    // A page's own logout (the token stays logged in until a page that has
    // not logged in looks it up) and its login again.
    {"logout+login",
     [](CallsToken &t) {
         t.core().logout(t.device());
         t.core().login(t.device(), CallsToken::kUserPin);
     }},
    // A page's start: the devices made anew, each taking over the login of
    // the device before it (the first token's from the page's login, the
    // second's from the PIN saved in the PIN cache): nothing presented.
    {"enumerateDevices", [](CallsToken &t) { benchmark::DoNotOptimize(t.core().enumerateDevices()); }},
    {"enumerateKeys", [](CallsToken &t) { benchmark::DoNotOptimize(t.core().enumerateKeys(t.device(), "")); }},
    {"enumerateCertificates",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(t.core().enumerateCertificates(t.device(), CertificateBase::CERT_CATEGORY_USER));
     }},
    {"getKeyLabel", [](CallsToken &t) { benchmark::DoNotOptimize(t.core().getKeyLabel(t.device(), t.keys()[0])); }},
    {"getKeyByCertificate",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(t.core().getKeyByCertificate(t.device(), t.userCertificate()));
     }},
    {"getCertificate",
     [](CallsToken &t) { benchmark::DoNotOptimize(t.core().getCertificate(t.device(), t.userCertificate())); }},
    {"getPublicKeyValue",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(t.core().getPublicKeyValue(t.device(), t.keys()[0], FlagsMap()));
     }},
    {"rawSign",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(t.core().rawSign(t.device(), t.keys()[0], kHash, boost::none, FlagsMap()));
     }},
    {"sign",
     [](CallsToken &t) {
         benchmark::DoNotOptimize(t.core().sign(t.device(), t.userCertificate(), {}, kText, "", boost::none,
                                                PalisorCore::DATA_FORMAT_PLAIN, FlagsMap()));
     }},
    {"generateKeyPair+deleteKeyPair",
     [](CallsToken &t) { t.core().deleteKeyPair(t.device(), t.generateKeyPair()); }},
    {"importCertificate+deleteCertificate",
     [](CallsToken &t) {
         const std::string handle =
             t.core().importCertificate(t.device(), t.spareCertificate(), CertificateBase::CERT_CATEGORY_USER);
         t.core().deleteCertificate(t.device(), handle);
     }},
};

std::string describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Exception &e) {
        return "code " + std::to_string(e.errorCode()) + ": " + e.what();
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an exception of no known type";
    }
}

void measure(benchmark::State &state, CallsToken &token, const Row &row)
{
    // Every row has both counters, also one that fails (0 there).
    state.counters["module_calls"] = 0;
    state.counters["searches"] = 0;
    try {
        for (auto _ : state)
            row.call(token);
        token.record().clear();
        for (int i = 0; i < kCountedCalls; i++)
            row.call(token);
        const callsbench::CallRecord::Tally tally = token.record().tally();
        state.counters["module_calls"] = static_cast<double>(tally.calls) / kCountedCalls;
        state.counters["searches"] = static_cast<double>(tally.searches) / kCountedCalls;
    } catch (...) {
        state.SkipWithError(describe(std::current_exception()).c_str());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        CallsToken token;
        for (const Row &row : kRows)
            benchmark::RegisterBenchmark(row.name, [&token, &row](benchmark::State &state) {
                measure(state, token, row);
            })->Unit(benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks();
    } catch (...) {
        std::fprintf(stderr, "zv_calls_bench: set-up failed: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
