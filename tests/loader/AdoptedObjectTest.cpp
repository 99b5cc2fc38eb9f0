#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../fixtures/WidgetApi.h"
#include "../support/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::isMapped;
using testkit::pathOf;
using testkit::widgetFixture;

struct Plugin {
    SharedLibrary library = SharedLibrary::load(pathOf(widgetFixture()));
    Symbol<WidgetCreate> create = library.importSymbol<WidgetCreate>("fixture_widget_create");
    Symbol<WidgetDestroy> destroy = library.importSymbol<WidgetDestroy>("fixture_widget_destroy");
    Symbol<WidgetsAlive> alive = library.importSymbol<WidgetsAlive>("fixture_widgets_alive");
};

// Held by a plain shared_ptr with the destroy function, the object's vtable would be unmapped at
// close and the call below would crash.
TEST(AdoptedObject, KeepsItsPluginMappedAfterEveryOtherOwnerHasGone) {
    std::shared_ptr<Widget> widget;
    {
        Plugin plugin;
        widget = plugin.library.adopt(plugin.create(7), plugin.destroy.get());
    }
    ASSERT_TRUE(isMapped(widgetFixture()));
    EXPECT_EQ(widget->value(), 7);
    widget.reset();
    EXPECT_FALSE(isMapped(widgetFixture()));
}

TEST(AdoptedObject, DeletedThroughTheVirtualDestructorThePluginDefines) {
    std::shared_ptr<Widget> widget;
    Symbol<WidgetsAlive> alive;
    {
        Plugin plugin;
        widget = plugin.create.adopt(plugin.create(3));
        alive = plugin.alive;
    }
    EXPECT_EQ(alive(), 1);
    widget.reset();
    EXPECT_EQ(alive(), 0);
    alive = {};
    EXPECT_FALSE(isMapped(widgetFixture()));
}

// Objects dropped on other threads while the host closes the plugin: it goes with the last.
TEST(AdoptedObject, ThePluginGoesWithTheLastObjectOnWhicheverThreadDropsIt) {
    std::vector<std::shared_ptr<Widget>> widgets;
    {
        Plugin plugin;
        for (int i = 0; i < 16; ++i) {
            widgets.push_back(plugin.library.adopt(plugin.create(i), plugin.destroy));
        }
    }
    std::vector<std::thread> threads;
    for (std::shared_ptr<Widget>& widget : widgets) {
        threads.emplace_back([held = std::move(widget)]() mutable {
            EXPECT_GE(held->value(), 0);
            held.reset();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(isMapped(widgetFixture()));
}

} // namespace
} // namespace storage::sharedlib
