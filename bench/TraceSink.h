#pragma once

// A sink that formats every record as the console sink would and then drops the text, so a
// traced call pays for building its records and for nothing after that.

#include <storage/sharedlib/Loaders.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kxbench {

inline const std::string loaderChannel = storage::sharedlib::dynamicLoaderImplChannel;
constexpr std::uint32_t allLevels = 2 | 4 | 32;

class DiscardingBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::concurrent_feeding> {
public:
    void consume(const boost::log::record_view& /*record*/, const string_type& text) {
        m_records.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(text.size(), std::memory_order_relaxed);
    }

    std::size_t records() const { return m_records.load(std::memory_order_relaxed); }
    std::size_t bytes() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> m_records{0};
    std::atomic<std::size_t> m_bytes{0};
};

// While it lives: every level of the loader's channel on, and the discarding sink on the core.
class TraceScope {
public:
    TraceScope()
        : m_backend(boost::make_shared<DiscardingBackend>()),
          m_sink(boost::make_shared<boost::log::sinks::synchronous_sink<DiscardingBackend>>(m_backend)) {
        m_sink->set_formatter(&foundation::log::formatConsoleLine);
        boost::log::core::get()->add_sink(m_sink);
        foundation::log::setLevelMask(loaderChannel, allLevels);
    }
    ~TraceScope() {
        foundation::log::setLevelMask(loaderChannel, 0);
        boost::log::core::get()->remove_sink(m_sink);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    const DiscardingBackend& backend() const { return *m_backend; }

private:
    boost::shared_ptr<DiscardingBackend> m_backend;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<DiscardingBackend>> m_sink;
};

// Keeps the text of the first trace record that reaches it.
class FirstTraceBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        const auto level = boost::log::extract<int>(foundation::log::attribute_names::severity, record);
        if (level && *level == 32 && m_trace.empty()) {
            m_trace = record[boost::log::expressions::smessage].get();
        }
    }
    const std::string& traceText() const { return m_trace; }

private:
    std::string m_trace;
};

// The trace record's text of one loader call, as the loader writes it, so that the
// baseline writes records of exactly the same length.
template <class Call>
std::string signatureOf(Call call) {
    auto backend = boost::make_shared<FirstTraceBackend>();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<FirstTraceBackend>>(backend);
    boost::log::core::get()->add_sink(sink);
    foundation::log::setLevelMask(loaderChannel, allLevels);
    call();
    foundation::log::setLevelMask(loaderChannel, 0);
    boost::log::core::get()->remove_sink(sink);
    if (backend->traceText().empty()) {
        throw std::runtime_error("the loader wrote no trace record");
    }
    return backend->traceText();
}

using BaselineLogger = boost::log::sources::severity_channel_logger_mt<int>;

// The loader's records written by hand. They carry the same three attributes, the
// indentation being the very same one, so the sink formats the same text.
class Baseline {
public:
    Baseline() : logger(boost::log::keywords::channel = loaderChannel) {
        logger.add_attribute(foundation::log::attribute_names::indent, indent);
    }

    // The four records of one look-up, around `call`, the platform call.
    template <class Call>
    void* lookUp(const std::string& signature, const void* library, const std::string& name, Call call) {
        BOOST_LOG_SEV(logger, 32) << signature;
        indent.increase();
        BOOST_LOG_SEV(logger, 2) << " library=" << library << " name=" << name;
        void* address = call();
        BOOST_LOG_SEV(logger, 4) << " error=" << false << " address=" << static_cast<const void*>(address);
        indent.decrease();
        BOOST_LOG_SEV(logger, 64) << signature;
        return address;
    }

    BaselineLogger logger;
    foundation::log::detail::indent_attribute indent;
};

} // namespace kxbench
