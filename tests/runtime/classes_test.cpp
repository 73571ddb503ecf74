/*
 * Checks a pointer list and a string list through their public calls: positions after inserts and
 * deletes, line splitting, lookup, and the texts of index errors. A helper runs an action and
 * turns the expected exception into its message, so error cases compare as plain strings.
 */
#include <gtest/gtest.h>

#include "runtime/Classes.h"

namespace {

// An exception of another type than E is not caught here and reaches gtest as a failure of the
// test.
template <typename E, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "<no exception>";
}

TEST(TList, KeepsOrderThroughInsertDeleteAndRemove) {
    int a = 1, b = 2, c = 3;
    kv::TList list;
    EXPECT_EQ(list.Add(&a), 0);
    EXPECT_EQ(list.Add(&c), 1);
    list.Insert(1, &b);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Get(0), &a);
    EXPECT_EQ(list.Get(1), &b);
    EXPECT_EQ(list.Get(2), &c);
    EXPECT_EQ(list.Remove(&b), 1);
    EXPECT_EQ(list.Remove(&b), -1);
    list.Delete(0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Get(0), &c);
    list.Insert(1, &a);  // insert at the end is allowed
    EXPECT_EQ(list.IndexOf(&a), 1);
}

TEST(TList, IndexErrorsNameTheIndex) {
    kv::TList list;
    int a = 0;
    list.Add(&a);
    EXPECT_EQ(MessageOf<kv::EListError>([&] { list.Get(1); }), "List index out of bounds (1)");
    EXPECT_EQ(MessageOf<kv::EListError>([&] { list.Get(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(MessageOf<kv::EListError>([&] { list.Delete(5); }), "List index out of bounds (5)");
    // With one item, Insert accepts index 1, the end; 2 is the first index past it.
    EXPECT_EQ(MessageOf<kv::EListError>([&] { list.Insert(2, &a); }),
              "List index out of bounds (2)");
}

TEST(TStringList, SetTextSplitsEveryKindOfLineBreak) {
    kv::TStringList list;
    // CR LF is one break, so the two pairs after "four" leave just one empty line, at index 4.
    list.SetText("one\r\ntwo\nthree\rfour\r\n\r\nsix");
    ASSERT_EQ(list.Count(), 6);
    EXPECT_EQ(list[0], "one");
    EXPECT_EQ(list[3], "four");
    EXPECT_EQ(list[4], "");
    EXPECT_EQ(list[5], "six");
    list.SetText("last\n");
    EXPECT_EQ(list.Count(), 1);
}

TEST(TStringList, IndexOfIgnoresCaseAndKeepsDuplicates) {
    kv::TStringList list;
    list.Add("ToneSvcA");
    list.Add("tonesvca");
    EXPECT_EQ(list.Count(), 2);
    // Both entries match; the lower index is the answer.
    EXPECT_EQ(list.IndexOf("TONESVCA"), 0);
    EXPECT_EQ(list.IndexOf("ToneSvcB"), -1);
    EXPECT_EQ(MessageOf<kv::EStringListError>([&] { list.Get(2); }),
              "List index out of bounds (2)");
}

}  // namespace
