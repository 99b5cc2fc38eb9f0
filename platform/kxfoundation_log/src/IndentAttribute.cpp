#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/attribute_value_impl.hpp>

namespace foundation::log::detail {

namespace {

thread_local int currentDepth = 0;

class IndentImpl : public boost::log::attribute::impl {
public:
    boost::log::attribute_value get_value() override {
        return boost::log::attributes::make_attribute_value(currentDepth);
    }
};

} // namespace

indent_attribute::indent_attribute() : boost::log::attribute(new IndentImpl()) {}

void indent_attribute::increase() { ++currentDepth; }

void indent_attribute::decrease() { --currentDepth; }

int indent_attribute::depth() { return currentDepth; }

} // namespace foundation::log::detail
