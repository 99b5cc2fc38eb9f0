// The probe's JSON listing with the k-th allocation failing, for every k: the view is abandoned as
// the probe abandons it, and what reached the stream is still one well-formed document that says it
// is unfinished, whether the failure came before or after part of it had been written out.

#include "FaultInjection.h"
#include "Sweep.h"

#include "../image/PeBuilder.h"
#include "../support/Fixtures.h"

#include "Inspection.h"
#include "JsonPrinter.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::faults::attempt;
using testkit::faults::sweep;
using testkit::faults::takeSurvivingBlocks;

// What the printer keeps before it writes.
constexpr std::size_t writtenPast = std::size_t{64} * 1024;

// Keeps what is written in memory set aside beforehand, so writing allocates nothing while armed.
class FixedBuffer : public std::streambuf {
public:
    explicit FixedBuffer(std::size_t capacity) : m_bytes(capacity) { setp(m_bytes.data(), m_bytes.data() + capacity); }
    std::string_view written() const { return {pbase(), static_cast<std::size_t>(pptr() - pbase())}; }

private:
    std::vector<char> m_bytes;
};

std::string listing() {
    // Enough exports that the document passes the 64 KiB the printer keeps before it writes, then
    // names of one long forwarder, whose repeats the printer remembers, so it allocates after that.
    testkit::PeBuilder pe(true);
    std::vector<testkit::PeBuilder::Function> functions(1500, {0x100000, ""});
    functions.push_back({0, "far." + std::string(300, 'f')});
    std::vector<std::pair<std::string, std::uint16_t>> names;
    for (std::uint16_t i = 0; i < 1500; ++i) {
        names.emplace_back("an_exported_function_of_a_long_name_" + std::to_string(i), i);
    }
    for (int i = 0; i < 50; ++i) {
        names.emplace_back("forwarded_" + std::to_string(i), 1500);
    }
    pe.addExports(1, functions, names);
    const std::vector<std::uint8_t> bytes = pe.build();
    return std::string(bytes.begin(), bytes.end());
}

TEST(ProbeDocumentFaults, AnAbandonedListingIsStillOneDocumentThatSaysSo) {
    const testkit::TempDir dir;
    const std::string file = dir.write("many.dll", listing()).string();
    {
        // What the first listing sets up once for the process is not a block the sweep leaves behind.
        FixedBuffer buffer(1 << 22);
        std::ostream out(&buffer);
        probe::JsonPrinter printer(out);
        probe::printExports(printer, file);
        ASSERT_GT(buffer.written().size(), writtenPast);
    }
    takeSurvivingBlocks();
    bool abandonedAfterWriting = false;
    sweep("sharedlib-probe --json --exports", "allocation", [&](long k) {
        FixedBuffer buffer(1 << 22);
        std::ostream out(&buffer);
        bool fired = false;
        bool thrown = false;
        {
            probe::JsonPrinter printer(out);
            const testkit::faults::Attempt run = attempt(k, [&] { probe::printExports(printer, file); });
            fired = run.fired;
            thrown = static_cast<bool>(run.thrown);
            if (thrown) {
                abandonedAfterWriting = abandonedAfterWriting || buffer.written().size() > writtenPast;
                printer.abandon("std::bad_alloc");
            }
        }
        boost::json::error_code error;
        const boost::json::value document = boost::json::parse(buffer.written(), error);
        EXPECT_FALSE(error) << error.message() << " in " << buffer.written().substr(0, 300);
        EXPECT_TRUE(document.is_object());
        if (document.is_object()) {
            const boost::json::object& members = document.get_object();
            // An allocation some code can do without (a sort's buffer) fails nothing.
            EXPECT_EQ(thrown, members.contains("unfinished")) << buffer.written().substr(0, 400);
            if (!thrown && !members.contains("error")) {
                EXPECT_EQ(members.at("exports").as_array().size(), 1550U);
            }
        }
        EXPECT_EQ(takeSurvivingBlocks(), 0) << "blocks allocated in the run are still allocated";
        return fired;
    });
    EXPECT_TRUE(abandonedAfterWriting) << "no run failed after part of the document was written";
}

} // namespace
} // namespace storage::sharedlib
