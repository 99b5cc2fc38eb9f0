#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/severity_feature.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

namespace foundation::log {

namespace {

// Masks by channel, and the loggers alive on each, so a change reaches both.
class MaskRegistry {
public:
    static MaskRegistry& instance() {
        // Never destroyed: loggers may outlive static destruction order.
        static auto* registry = new MaskRegistry();
        return *registry;
    }

    MaskRegistry() {
        const char* text = std::getenv(levelsVariable);
        if (text == nullptr) {
            return;
        }
        std::vector<std::string> problems;
        m_fromEnvironment = detail::parseLevelSpec(text, problems);
        for (const std::string& problem : problems) {
            std::cerr << levelsVariable << ": ignoring " << problem << '\n';
        }
        bool enablesAnything = m_fromEnvironment.everyChannel.value_or(0) != 0;
        for (const auto& entry : m_fromEnvironment.channels) {
            enablesAnything = enablesAnything || entry.second != 0;
        }
        if (enablesAnything) {
            ensureConsoleSink();
        }
    }

    void enroll(diagnostic_logger& logger) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_loggers.insert(&logger);
        logger.levelMask.store(maskOf(logger.channel), std::memory_order_relaxed);
    }

    void withdraw(diagnostic_logger& logger) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_loggers.erase(&logger);
    }

    void set(const std::string& channel, std::uint32_t mask) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_masks[channel] = mask;
        for (diagnostic_logger* logger : m_loggers) {
            logger->levelMask.store(maskOf(logger->channel), std::memory_order_relaxed);
        }
    }

    std::uint32_t get(const std::string& channel) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return maskOf(channel);
    }

private:
    // What code set wins over the environment; a channel's own entry over "*".
    std::uint32_t maskOf(const std::string& channel) const {
        if (const auto found = m_masks.find(channel); found != m_masks.end()) {
            return found->second;
        }
        if (const auto every = m_masks.find("*"); every != m_masks.end()) {
            return every->second;
        }
        if (const auto found = m_fromEnvironment.channels.find(channel); found != m_fromEnvironment.channels.end()) {
            return found->second;
        }
        return m_fromEnvironment.everyChannel.value_or(0);
    }

    std::mutex m_mutex;
    detail::LevelSpec m_fromEnvironment;
    std::map<std::string, std::uint32_t> m_masks;
    std::set<diagnostic_logger*> m_loggers;
};

} // namespace

basic_diagnostic_logger<char>::basic_diagnostic_logger(const std::string& channelName)
    : core(boost::log::core::get()), channel(channelName) {
    attributes.insert(attribute_names::channel, boost::log::attributes::constant<std::string>(channel));
    attributes.insert(attribute_names::severity, boost::log::sources::aux::severity_level<int>());
    attributes.insert(attribute_names::indent, indent);
    MaskRegistry::instance().enroll(*this);
}

basic_diagnostic_logger<char>::~basic_diagnostic_logger() { MaskRegistry::instance().withdraw(*this); }

void setLevelMask(const std::string& channel, std::uint32_t mask) { MaskRegistry::instance().set(channel, mask); }

std::uint32_t levelMask(const std::string& channel) { return MaskRegistry::instance().get(channel); }

} // namespace foundation::log
