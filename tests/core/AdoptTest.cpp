#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/LoaderTexts.h"
#include "../support/MockLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::MockFunction;
using ::testing::Return;
using ::testing::StrictMock;
using testkit::fakeHandle;
using testkit::MockLoader;

// What a plugin's factory hands out: code and vtable in the library.
struct Widget {
    virtual ~Widget() { ++destroyed; }
    virtual int value() const { return 42; }
    static inline std::atomic<int> destroyed{0};
};

Widget* createWidget() { return new Widget(); }

class AdoptTest : public ::testing::Test {
protected:
    SharedLibrary loaded() {
        EXPECT_CALL(*loader, load(_, _)).WillOnce(Return(fakeHandle()));
        EXPECT_CALL(*loader, find(fakeHandle(), "create", _))
            .WillRepeatedly(Return(reinterpret_cast<void*>(&createWidget)));
        ErrorCode error;
        return SharedLibrary::load(Path(u"/opt/app/libplugin.so"), error, loader);
    }

    // The library's destroy function, recorded.
    auto destroyer() {
        return [this](Widget* widget) {
            destroy.Call(widget);
            delete widget;
        };
    }

    std::shared_ptr<StrictMock<MockLoader>> loader = std::make_shared<StrictMock<MockLoader>>();
    StrictMock<MockFunction<void(Widget*)>> destroy;
};

// Without the share the strict mock would see the unload at close, with the object still held.
TEST_F(AdoptTest, AnObjectThatOutlivesItsLibraryIsDestroyedBeforeTheUnload) {
    SharedLibrary library = loaded();
    Widget* made = createWidget();
    std::shared_ptr<Widget> widget = library.adopt(made, destroyer());
    library.close();
    EXPECT_EQ(widget->value(), 42);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    {
        InSequence order;
        EXPECT_CALL(destroy, Call(made));
        EXPECT_CALL(*loader, unload(fakeHandle(), _));
    }
    widget.reset();
}

TEST_F(AdoptTest, ALibraryThatOutlivesItsObjectsIsUnloadedByItsLastOwner) {
    SharedLibrary library = loaded();
    ErrorCode error;
    std::shared_ptr<Widget> widget = library.adopt(createWidget(), destroyer(), error);
    EXPECT_FALSE(error);
    EXPECT_CALL(destroy, Call(_));
    widget.reset();
    ::testing::Mock::VerifyAndClearExpectations(&destroy);
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    library.close();
}

// The control block outlives the last owner while a weak_ptr lives: the share must not go with it.
TEST_F(AdoptTest, AWeakPointerThatOutlivesTheObjectKeepsNothingLoaded) {
    SharedLibrary library = loaded();
    std::shared_ptr<Widget> widget = library.adopt(createWidget(), destroyer());
    const std::weak_ptr<Widget> watcher = widget;
    library.close();
    EXPECT_CALL(destroy, Call(_));
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    widget.reset();
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_TRUE(watcher.expired());
}

// A deleter that is itself a Symbol holds a share too; it goes once it has run.
TEST_F(AdoptTest, ADeleterThatHoldsTheLibraryLetsGoOnceItHasRun) {
    SharedLibrary library = loaded();
    EXPECT_CALL(*loader, find(fakeHandle(), "destroy", _)).WillOnce(Return(reinterpret_cast<void*>(+[](Widget* widget) {
        delete widget;
    })));
    std::shared_ptr<Widget> widget = library.adopt(createWidget(), library.importSymbol<void(Widget*)>("destroy"));
    const std::weak_ptr<Widget> watcher = widget;
    library.close();
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    widget.reset();
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    EXPECT_TRUE(watcher.expired());
}

TEST_F(AdoptTest, WithoutADeleterTheVirtualDestructorRuns) {
    SharedLibrary library = loaded();
    const int before = Widget::destroyed;
    std::shared_ptr<Widget> widget = library.adopt(createWidget());
    library.close();
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    widget.reset();
    EXPECT_EQ(Widget::destroyed, before + 1);
}

TEST_F(AdoptTest, ANullObjectGivesAnEmptyPointerAndHoldsNothing) {
    SharedLibrary library = loaded();
    const std::shared_ptr<Widget> nothing = library.adopt(static_cast<Widget*>(nullptr), destroyer());
    EXPECT_EQ(nothing, nullptr);
    EXPECT_CALL(*loader, unload(fakeHandle(), _));
    library.close();
}

// adopt(create(), destroy) must not leak when it fails: it owns the object from the call on.
TEST_F(AdoptTest, OnAnEmptyObjectFailsInBothFormsOnceTheDeleterHasRun) {
    const SharedLibrary empty;
    Widget* made = createWidget();
    EXPECT_CALL(destroy, Call(made));
    ErrorCode error;
    EXPECT_EQ(empty.adopt(made, destroyer(), error), nullptr);
    EXPECT_EQ(error.value(), testkit::invalidHandle);
    ::testing::Mock::VerifyAndClearExpectations(&destroy);
    Widget* another = createWidget();
    EXPECT_CALL(destroy, Call(another));
    try {
        empty.adopt(another, destroyer());
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), testkit::invalidHandle);
    }
}

TEST_F(AdoptTest, FromASymbolTheObjectKeepsTheLibraryAfterTheSymbolAndTheObjectAreGone) {
    SharedLibrary library = loaded();
    Symbol<Widget*()> create = library.importSymbol<Widget*()>("create");
    std::shared_ptr<Widget> widget = create.adopt(create(), destroyer());
    create = {};
    library.close();
    EXPECT_EQ(widget->value(), 42);
    ::testing::Mock::VerifyAndClearExpectations(loader.get());
    {
        InSequence order;
        EXPECT_CALL(destroy, Call(_));
        EXPECT_CALL(*loader, unload(fakeHandle(), _));
    }
    widget.reset();
}

TEST_F(AdoptTest, FromAnEmptySymbolFailsInBothFormsOnceTheDeleterHasRun) {
    const Symbol<Widget*()> empty;
    EXPECT_CALL(destroy, Call(_)).Times(2);
    ErrorCode error;
    EXPECT_EQ(empty.adopt(createWidget(), destroyer(), error), nullptr);
    EXPECT_EQ(error.value(), testkit::invalidHandle);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("Symbol holds no library"));
    EXPECT_THROW(empty.adopt(createWidget(), destroyer()), SharedLibraryException);
}

// Owners of the object and of the library let go on many threads at once: every deleter runs
// before the one unload, wherever the last share goes.
TEST_F(AdoptTest, TheLastOwnerOnAnyThreadUnloadsAfterEveryObjectIsDestroyed) {
    constexpr int threads = 8;
    constexpr int objects = 50;
    std::atomic<int> destroyedObjects{0};
    std::atomic<int> destroyedAtUnload{-1};
    SharedLibrary library = loaded();
    EXPECT_CALL(*loader, unload(fakeHandle(), _)).WillOnce([&](void*, ErrorCode&) {
        destroyedAtUnload = destroyedObjects.load();
    });
    std::vector<std::shared_ptr<Widget>> widgets;
    for (int i = 0; i < objects; ++i) {
        widgets.push_back(library.adopt(createWidget(), [&destroyedObjects](Widget* widget) {
            delete widget;
            ++destroyedObjects;
        }));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&go, copies = widgets]() mutable {
            while (!go) {
                std::this_thread::yield();
            }
            copies.clear();
        });
    }
    widgets.clear();
    go = true;
    library.close();
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(destroyedObjects, objects);
    EXPECT_EQ(destroyedAtUnload, objects);
}

} // namespace
} // namespace storage::sharedlib
