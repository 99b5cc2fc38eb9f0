#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/severity_feature.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace foundation::log {

namespace {

using MaskMap = std::map<std::string, std::uint32_t>;

// Masks by channel, and the loggers alive, so a change reaches both.
// A child of fork keeps only the thread that forked, and finds the lock held for good if another
// thread held it then. Taking the lock around fork would wait, under the fork, for a thread that
// holds the kernel32 loader lock (a library's constructor making a logger) while the loader's own
// fork handler, which runs next, waits for that lock: so the child makes a fresh lock instead,
// and every change here is made so that what is published is whole at each step: the masks are
// replaced whole, and the loggers are a list whose forward links are always right.
class MaskRegistry {
public:
    static MaskRegistry& instance() {
        // Never destroyed: loggers may outlive static destruction order.
        static auto* registry = new MaskRegistry();
        return *registry;
    }

    MaskRegistry() {
#if !defined(_WIN32)
        pthread_atfork(makeForkingThreadsState, nullptr, [] { instance().renewInChild(); });
#endif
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
            std::cerr << detail::enabledLevels(m_fromEnvironment) << '\n';
            ensureConsoleSink();
        }
    }

    void enroll(diagnostic_logger& logger) {
        const detail::ExclusiveLock lock(m_lock);
        diagnostic_logger* const first = m_first.load(std::memory_order_relaxed);
        logger.previousEnrolled = nullptr;
        logger.nextEnrolled.store(first, std::memory_order_relaxed);
        if (first != nullptr) {
            first->previousEnrolled = &logger;
        }
        m_first.store(&logger, std::memory_order_release);
        logger.levelMask.store(maskOf(logger.channel), std::memory_order_relaxed);
    }

    void withdraw(diagnostic_logger& logger) {
        const detail::ExclusiveLock lock(m_lock);
        diagnostic_logger* const next = logger.nextEnrolled.load(std::memory_order_relaxed);
        diagnostic_logger* const previous = logger.previousEnrolled;
        if (previous != nullptr) {
            previous->nextEnrolled.store(next, std::memory_order_release);
        } else {
            m_first.store(next, std::memory_order_release);
        }
        if (next != nullptr) {
            next->previousEnrolled = previous;
        }
    }

    void set(const std::string& channel, std::uint32_t mask) {
        const detail::ExclusiveLock lock(m_lock);
        auto changed = std::make_unique<MaskMap>(*m_masks.load(std::memory_order_relaxed));
        (*changed)[channel] = mask;
        delete m_masks.exchange(changed.release(), std::memory_order_acq_rel);
        for (diagnostic_logger* logger = m_first.load(std::memory_order_relaxed); logger != nullptr;
             logger = logger->nextEnrolled.load(std::memory_order_relaxed)) {
            logger->levelMask.store(maskOf(logger->channel), std::memory_order_relaxed);
        }
    }

    std::uint32_t get(const std::string& channel) {
        const detail::ExclusiveLock lock(m_lock);
        return maskOf(channel);
    }

private:
    // Boost.Log makes a thread's own state at its first record, under the core's lock taken for
    // writing, which records being opened on other threads hold for reading: a child forked then
    // would wait for them for good. Made here, in the parent, the forking thread's state is whole
    // in the child; once made, this takes no lock.
    static void makeForkingThreadsState() noexcept {
        try {
            boost::log::core::get()->get_thread_attributes();
        } catch (...) {
            // Out of memory: the child makes it at its first record, as before.
        }
    }

    // The child's only thread is the one that forked. A logger that was leaving stays in memory
    // (its thread is gone), so the forward links are sound; the backward ones are made again. A
    // logger's lock that another thread held while it opened a record is held for good: every
    // logger gets a fresh one, since none is held by the thread that forked.
    void renewInChild() noexcept {
        InitializeSRWLock(&m_lock);
        diagnostic_logger* previous = nullptr;
        for (diagnostic_logger* logger = m_first.load(std::memory_order_relaxed); logger != nullptr;
             logger = logger->nextEnrolled.load(std::memory_order_relaxed)) {
            InitializeSRWLock(&logger->lock);
            logger->previousEnrolled = previous;
            previous = logger;
        }
    }

    // What code set wins over the environment; a channel's own entry over "*".
    std::uint32_t maskOf(const std::string& channel) const {
        const MaskMap& masks = *m_masks.load(std::memory_order_relaxed);
        if (const auto found = masks.find(channel); found != masks.end()) {
            return found->second;
        }
        if (const auto every = masks.find("*"); every != masks.end()) {
            return every->second;
        }
        if (const auto found = m_fromEnvironment.channels.find(channel); found != m_fromEnvironment.channels.end()) {
            return found->second;
        }
        return m_fromEnvironment.everyChannel.value_or(0);
    }

    SRWLOCK m_lock = SRWLOCK_INIT;
    detail::LevelSpec m_fromEnvironment;
    std::atomic<const MaskMap*> m_masks{new MaskMap()};
    std::atomic<diagnostic_logger*> m_first{nullptr};
};

// Boost.Log makes its core, its attribute names and the slot a record's level goes in on first
// use, each behind a once block that a child forked meanwhile finds taken for good. Made when
// the module is loaded, before the program can start a thread to fork, they are whole in every
// child; the registry too, which reads the environment then.
bool makeBeforeAnyFork() noexcept {
    try {
        boost::log::core::get();
        boost::log::sources::aux::get_severity_level();
        for (const char* name : {attribute_names::channel, attribute_names::severity, attribute_names::indent}) {
            const boost::log::attribute_name interned(name);
        }
        MaskRegistry::instance();
    } catch (...) {
        // Out of memory this early: each is made on first use instead.
    }
    return true;
}

const bool s_madeBeforeAnyFork = makeBeforeAnyFork();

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
