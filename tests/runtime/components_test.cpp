/*
 * Checks component ownership, naming, class information and message dispatch. Small component
 * classes log their names as they are destroyed, and one test compares that log with the expected
 * order. The dispatch part builds a three-level class chain with message tables, sends it numbers
 * and reads back the text its handlers collected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Classes.h"

namespace {

// Shared by the whole file: each probe destroyed in another test adds its name too, so a test that
// reads the list must clear it first.
std::vector<std::string> g_destroyed;

class TProbe : public kv::TComponent {
    KV_COMPONENT_CLASS()

  public:
    explicit TProbe(kv::TComponent* owner) : TComponent(owner) {}
    ~TProbe() override {
        wasDestroying = IsDestroying();
        g_destroyed.push_back(Name());
    }
    bool wasDestroying = false;
};
// The second argument names the parent class, and the InheritsFrom checks below rely on it
// matching the C++ base.
KV_DEFINE_COMPONENT_CLASS(TProbe, kv::TComponent);

class TSubProbe : public TProbe {
    KV_COMPONENT_CLASS()

  public:
    explicit TSubProbe(kv::TComponent* owner) : TProbe(owner) {}
};
KV_DEFINE_COMPONENT_CLASS(TSubProbe, TProbe);

// Turns a refused name into its error text, so accepted and refused names can be checked in one
// style.
std::string NameError(kv::TComponent& c, const std::string& name) {
    try {
        c.SetName(name);
    } catch (const kv::EComponentError& e) {
        return e.Message();
    }
    return "<accepted>";
}

TEST(TComponent, OwnsComponentsInCreationOrderAndDestroysThemLastFirst) {
    g_destroyed.clear();
    auto* owner = new TProbe(nullptr);
    owner->SetName("Owner");
    for (const char* name : {"A", "B", "C"}) {
        (new TProbe(owner))->SetName(name);
    }
    ASSERT_EQ(owner->ComponentCount(), 3);
    EXPECT_EQ(owner->Components(0)->Name(), "A");
    EXPECT_EQ(owner->Components(2)->Owner(), owner);
    auto* b = owner->Components(1);
    delete b;  // a component leaves its owner when destroyed
    EXPECT_EQ(owner->ComponentCount(), 2);
    delete owner;
    // B was deleted by hand. The owner's own destructor body then logs "Owner" before its base
    // class destroys the remaining children, last first: C, then A.
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"B", "Owner", "C", "A"}));
}

TEST(TComponent, NamesAreIdentifiersUniqueWithoutRegardToCase) {
    TProbe owner(nullptr);
    // Made with new but not deleted here: the owner on the stack destroys its components at the
    // end of the test.
    auto* a = new TProbe(&owner);
    auto* b = new TProbe(&owner);
    EXPECT_EQ(NameError(*a, "ToneSvcA"), "<accepted>");
    EXPECT_EQ(NameError(*b, "TONESVCA"), "A component named TONESVCA already exists");
    EXPECT_EQ(NameError(*a, "tonesvca"), "<accepted>");  // renaming itself is fine
    EXPECT_EQ(NameError(*b, "1st"), "'1st' is not a valid component name");
    EXPECT_EQ(NameError(*b, "a-b"), "'a-b' is not a valid component name");
    EXPECT_EQ(NameError(*b, "_x9"), "<accepted>");
    EXPECT_EQ(NameError(*b, ""), "<accepted>");
    EXPECT_EQ(NameError(*a, ""), "<accepted>");  // several may have no name
    // The name _X9 was freed when b took the empty name, so the lookup must no longer find it.
    EXPECT_EQ(owner.FindComponent("_X9"), nullptr);
    b->SetName("Second");
    EXPECT_EQ(owner.FindComponent("SECOND"), b);
}

TEST(TComponent, DestroyingAllMarksTheWholeTree) {
    TProbe root(nullptr);
    auto* child = new TProbe(&root);
    auto* grandchild = new TProbe(child);
    EXPECT_FALSE(grandchild->IsDestroying());
    // This only sets the mark, two levels down; the components stay alive and are still used
    // below.
    root.DestroyingAll();
    EXPECT_TRUE(root.IsDestroying());
    EXPECT_TRUE(grandchild->IsDestroying());
    root.SetDesigning(true);
    EXPECT_TRUE(root.IsDesigning());
    root.SetDesigning(false);
    EXPECT_FALSE(root.IsDesigning());
}

TEST(TComponentClass, KnowsItsAncestorsAndConstructsWithAnOwner) {
    EXPECT_TRUE(TSubProbe::ClassInfo.InheritsFrom(TProbe::ClassInfo));
    EXPECT_TRUE(TSubProbe::ClassInfo.InheritsFrom(kv::TComponent::ClassInfo));
    EXPECT_FALSE(TProbe::ClassInfo.InheritsFrom(TSubProbe::ClassInfo));
    TProbe owner(nullptr);
    // The result has the base type, so the next check asks the object for its real class.
    kv::TComponent* made = TSubProbe::ClassInfo.construct(&owner);
    EXPECT_EQ(&made->ClassType(), &TSubProbe::ClassInfo);
    EXPECT_EQ(made->Owner(), &owner);
}

// Message dispatch: handlers bound to numbers, the nearest ancestor's, the low 16 bits.
class TBase : public kv::TObject {
  public:
    std::string log;
    void OnA(kv::TMessage& m) { log += "base-a:" + std::to_string(m.WParam) + " "; }
    void OnB(kv::TMessage&) { log += "base-b "; }
    void DefaultHandler(kv::TMessage& m) override {
        log += "default:" + std::to_string(m.Msg) + " ";
    }

  protected:
    static const kv::MessageTable kTable;
    // The virtual call selects the table of the object's class; a class without an override, such
    // as TMiddle, uses the one it inherits.
    const kv::MessageTable* GetMessageTable() const override { return &kTable; }
};
// The first member links to the ancestor's table; null ends the search, and DefaultHandler gets
// the message.
const kv::MessageTable TBase::kTable{
    nullptr, {kv::MessageHandler<&TBase::OnA>(0x0401), kv::MessageHandler<&TBase::OnB>(0x0402)}};

class TMiddle : public TBase {};  // binds nothing of its own

class TDerived : public TMiddle {
  public:
    // Hides the base method without being virtual: the table entry, not a virtual call, makes this
    // one run.
    void OnB(kv::TMessage&) { log += "derived-b "; }

  protected:
    static const kv::MessageTable kTable;
    const kv::MessageTable* GetMessageTable() const override { return &kTable; }
};
// Links past TMiddle, which has no table, to TBase's. Only 0x0402 is bound again, so 0x0401 is
// still found in the ancestor.
const kv::MessageTable TDerived::kTable{&TBase::kTable,
                                        {kv::MessageHandler<&TDerived::OnB>(0x0402)}};

TEST(Dispatch, FindsTheNearestHandlerByTheLow16Bits) {
    TDerived d;
    // 0x10402 keeps 0x0402 in its low 16 bits and so reaches OnB. 0x0403 is bound nowhere and
    // arrives at the default handler as 1027.
    const std::vector<UINT> numbers = {0x0401, 0x0402, 0x10402, 0x0403, 0, 0xC000, 0xC123};
    for (UINT n : numbers) {
        kv::TMessage m{n, 7, 0, 0};
        d.Dispatch(m);
    }
    EXPECT_EQ(d.log,
              "base-a:7 derived-b derived-b default:1027 default:0 default:49152 default:49443 ");
    TBase b;
    kv::TMessage m{0x0402, 0, 0, 0};
    b.Dispatch(m);
    EXPECT_EQ(b.log, "base-b ");
}

}  // namespace
