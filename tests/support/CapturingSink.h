#pragma once

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {

struct CapturedRecord {
    int level = 0;
    std::string channel;
    int indent = 0;
    std::string text;

    bool operator==(const CapturedRecord& other) const {
        return level == other.level && channel == other.channel && indent == other.indent && text == other.text;
    }
    friend std::ostream& operator<<(std::ostream& out, const CapturedRecord& r) {
        return out << "{" << r.level << ", " << r.channel << ", indent " << r.indent << ", \"" << r.text << "\"}";
    }
};

// Keeps every record that reaches the core; a hook may act on each one as it arrives
// (change the mask, switch the core off), which is how a test reaches the middle of a call.
class CapturingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::combine_requirements<
                             boost::log::sinks::synchronized_feeding, boost::log::sinks::flushing>::type> {
public:
    void consume(const boost::log::record_view& record) {
        namespace names = foundation::log::attribute_names;
        CapturedRecord captured;
        captured.level = boost::log::extract<int>(names::severity, record).get();
        if (auto channel = boost::log::extract<std::string>(names::channel, record)) {
            captured.channel = *channel;
        }
        if (auto indent = boost::log::extract<int>(names::indent, record)) {
            captured.indent = *indent;
        }
        captured.text = record[boost::log::expressions::smessage].get();
        std::function<void(const CapturedRecord&)> hook;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_records.push_back(captured);
            hook = m_hook;
        }
        if (hook) {
            hook(captured);
        }
    }
    void flush() {}

    std::vector<CapturedRecord> records() const {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_records.clear();
    }
    void onRecord(std::function<void(const CapturedRecord&)> hook) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_hook = std::move(hook);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedRecord> m_records;
    std::function<void(const CapturedRecord&)> m_hook;
};

// Installs the sink for the test's lifetime, and leaves the core and masks as it found them.
class CapturingSink {
public:
    explicit CapturingSink(std::string channel) : m_channel(std::move(channel)) {
        m_sink = boost::make_shared<Frontend>(m_backend);
        boost::log::core::get()->add_sink(m_sink);
        boost::log::core::get()->set_logging_enabled(true);
    }
    ~CapturingSink() {
        m_backend->onRecord(nullptr);
        boost::log::core::get()->remove_sink(m_sink);
        boost::log::core::get()->set_logging_enabled(true);
        foundation::log::setLevelMask(m_channel, 0);
    }
    CapturingSink(const CapturingSink&) = delete;
    CapturingSink& operator=(const CapturingSink&) = delete;

    void setMask(std::uint32_t mask) const { foundation::log::setLevelMask(m_channel, mask); }
    std::vector<CapturedRecord> records() const { return m_backend->records(); }
    void clear() const { m_backend->clear(); }
    void onRecord(std::function<void(const CapturedRecord&)> hook) const { m_backend->onRecord(std::move(hook)); }
    const std::string& channel() const { return m_channel; }

private:
    using Frontend = boost::log::sinks::synchronous_sink<CapturingBackend>;
    std::string m_channel;
    boost::shared_ptr<CapturingBackend> m_backend = boost::make_shared<CapturingBackend>();
    boost::shared_ptr<Frontend> m_sink;
};

// A pointer as the record stream writes it on this runtime.
inline std::string pointerText(const void* pointer) {
    std::ostringstream text;
    text << pointer;
    return text.str();
}

} // namespace storage::sharedlib::testkit
