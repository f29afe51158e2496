/*
 * Exercises the shell layer against fakes and the POSIX shims: splitting a parameter string into
 * arguments, converting between UTF-16 and UTF-8, turning a shell item selection into one quoted
 * argument text, finding the desktop program beside the library, and the command object's failure
 * paths. FakeItemArray and FakeShellItem stand in for the shell's selection and count references,
 * so the tests can check that every item taken is released once. The last tests check the shims
 * for module file names, string duplication and ShellExecuteW.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_items.h"
#include "shell_api.h"
#include "shell_command.h"
#include "utf16.h"

namespace vantorix::shell {
namespace {

using testing::FakeItemArray;
using testing::FakeShellItem;

// The cases fix the splitting rules: blanks and tabs separate arguments, quotes group them,
// backslashes stay literal unless they come before a quote, an even run before a quote is halved
// and the quote toggles grouping, an odd run gives a literal quote, "" inside quotes gives a
// literal quote and stays inside, and an unclosed quote runs to the end.
TEST(SplitCommandLine, SplitsAsTheProgramsRuntimeReadsIt) {
  struct Case {
    std::u16string parameters;
    std::vector<std::u16string> arguments;
  };
  const Case cases[] = {
      {u"", {}},
      {u"  \t ", {}},
      {uR"("C:\a b\x.heic" "D:\y.png")", {uR"(C:\a b\x.heic)", uR"(D:\y.png)"}},
      {u" a\tb  c ", {u"a", u"b", u"c"}},
      {uR"("abc" d e)", {u"abc", u"d", u"e"}},
      {uR"(a\\b d"e f"g h)", {uR"(a\\b)", u"de fg", u"h"}},
      {uR"(a\\\"b c d)", {uR"(a\"b)", u"c", u"d"}},
      {uR"(a\\\\"b c" d e)", {uR"(a\\b c)", u"d", u"e"}},
      {uR"(a"b"" c d)", {uR"(ab" c d)"}},
      {uR"("")", {u""}},
      {uR"(x\)", {uR"(x\)"}},
      {u"\"open", {u"open"}},
      // A quoted path ending in a backslash: the backslash escapes the closing quote.
      {uR"("D:\" "E:\x")", {uR"(D:" E:\x)"}},
      {u"\"/tmp/caf\u00e9 \U0001F600.png\"", {u"/tmp/caf\u00e9 \U0001F600.png"}},
  };
  for (const Case& c : cases) {
    // The failure message prints the input as UTF-8; the dereference holds because every case
    // converts.
    EXPECT_EQ(split_command_line(c.parameters), c.arguments)
        << *utf16_to_utf8(c.parameters);
  }
}

TEST(Utf16, ConvertsBothWaysAndRefusesBrokenText) {
  EXPECT_EQ(utf16_to_utf8(u"a\u00e9\u20ac\U0001F600"), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(utf8_to_utf16("a\u00e9\u20ac\U0001F600"), u"a\u00e9\u20ac\U0001F600");
  // Each text is broken in one way: a high surrogate at the end, a low surrogate with no high one
  // before it, and a high surrogate followed by a plain unit.
  for (const std::u16string& broken :
       {std::u16string{u'a', char16_t(0xD800)}, std::u16string{char16_t(0xDC00), u'a'},
        std::u16string{char16_t(0xD83D), u'a', char16_t(0xDE00)}}) {
    EXPECT_EQ(utf16_to_utf8(broken), std::nullopt);
  }
  // 0xFF never occurs in well-formed UTF-8, so conversion is refused.
  EXPECT_EQ(utf8_to_utf16("\xff"), std::nullopt);
}

// Runs selection_argument_text and checks that every item is back to the test's own reference.
std::expected<std::optional<std::string>, HRESULT> text_for(FakeItemArray& array,
                                                            std::vector<FakeShellItem*> items) {
  auto text = selection_argument_text(array);
  for (FakeShellItem* item : items) {
    // A null entry stands for a hole in the array and has no reference count to check.
    if (item != nullptr) {
      EXPECT_EQ(item->references(), 1u) << "item not released exactly once";
    }
  }
  return text;
}

TEST(SelectionArgumentText, QuotesEachPathAsItStandsWithOneBlankBetween) {
  FakeShellItem heic(uR"(C:\a b\x.heic)");
  FakeShellItem png(uR"(D:\y.png)");
  FakeShellItem root(uR"(D:\)");
  FakeShellItem wide(u"/home/\u00e9\U0001F600.png");
  struct Case {
    std::vector<FakeShellItem*> items;
    std::string text;
  };
  // Paths are copied as they stand, including a trailing backslash, and the empty selection gives
  // an empty text.
  const Case cases[] = {
      {{}, ""},
      {{&heic, &png}, R"("C:\a b\x.heic" "D:\y.png")"},
      {{&root}, R"("D:\")"},
      {{&png, &root, &heic}, R"("D:\y.png" "D:\" "C:\a b\x.heic")"},
      {{&wide}, "\"/home/\u00e9\U0001F600.png\""},
  };
  for (const Case& c : cases) {
    FakeItemArray array(c.items);
    auto text = text_for(array, c.items);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(**text, c.text);
  }
  FakeItemArray two({&heic, &png});
  // Two quoted paths and one blank: 13 + 2 characters, plus 1, plus 8 + 2, gives 26 bytes.
  EXPECT_EQ((**selection_argument_text(two)).size(), 26u);
}

TEST(SelectionArgumentText, FailsWithTheShellsResultAndReleasesWhatItTook) {
  // An item without a path fails with this value, and the selection must fail with the same value
  // unchanged.
  const HRESULT no_path = hresult(0x80070057);
  FakeShellItem first(u"/srv/a.png");
  FakeShellItem last(u"/srv/b.png");
  FakeShellItem virtual_item = FakeShellItem::without_path(no_path);
  FakeShellItem lone_high(std::u16string{u'/', u'x', char16_t(0xD800)});
  FakeShellItem lone_low(std::u16string{u'/', char16_t(0xDC00), u'x'});
  // A path holding a double quote is refused with E_INVALIDARG instead of being quoted, since a
  // quote inside it would end the argument.
  FakeShellItem quoted(u"/srv/x\" --evil \"y.png");

  struct Case {
    const char* what;
    std::vector<FakeShellItem*> items;
    std::optional<HRESULT> count_failure;
    // The index of the item whose fetch fails, and the result that fetch returns.
    std::optional<std::pair<DWORD, HRESULT>> item_failure;
    HRESULT expected;
  };
  const Case cases[] = {
      {"count fails", {&first}, E_FAIL, std::nullopt, E_FAIL},
      {"second item fails", {&first, &last}, std::nullopt, std::pair{1u, E_OUTOFMEMORY},
       E_OUTOFMEMORY},
      {"virtual item among files", {&first, &virtual_item, &last}, std::nullopt, std::nullopt,
       no_path},
      {"virtual item first", {&virtual_item, &first}, std::nullopt, std::nullopt, no_path},
      {"unpaired high surrogate", {&first, &lone_high}, std::nullopt, std::nullopt,
       HRESULT_NO_UNICODE_TRANSLATION},
      {"unpaired low surrogate", {&lone_low}, std::nullopt, std::nullopt,
       HRESULT_NO_UNICODE_TRANSLATION},
      {"double quote in a path", {&first, &quoted}, std::nullopt, std::nullopt, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    FakeItemArray array(c.items);
    array.count_failure = c.count_failure;
    array.item_failure = c.item_failure;
    // text_for also checks that items fetched before the failure were released again.
    auto text = text_for(array, c.items);
    ASSERT_FALSE(text.has_value()) << c.what;
    EXPECT_EQ(text.error(), c.expected) << c.what;
  }
}

TEST(SelectionArgumentText, ANullItemEndsTheSelectionWithNothingToStart) {
  FakeShellItem first(u"/srv/a.png");
  FakeShellItem last(u"/srv/b.png");
  FakeItemArray array({&first, nullptr, &last});
  // Only the real items have counts to check; the null entry yields a value holding no text, not
  // an error.
  auto text = text_for(array, {&first, &last});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::nullopt);
}

TEST(AppExePath, IsTheDesktopProgramBesideTheLibrary) {
  struct Case {
    std::u16string module;
    std::optional<std::filesystem::path> app;
  };
  // The program name replaces the library's file name in the same directory; a name with no
  // directory part, or an empty one, gives none.
  const Case cases[] = {
      {u"/opt/vantorix/vantorix_shell.so", "/opt/vantorix/vantorix-app.exe"},
      {u"/vantorix_shell.so", "/vantorix-app.exe"},
      {u"/opt/v\u00e9/vantorix_shell.so", "/opt/v\u00e9/vantorix-app.exe"},
      {u"vantorix_shell.so", std::nullopt},
      {u"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_exe_path_beside(c.module), c.app) << *utf16_to_utf8(c.module);
  }
}

TEST(ShellCommandObject, WithoutItsOwnFileNameNeitherIconNorInvokeWork) {
  int not_a_module = 0;  // an address that lies in no loaded object
  // With this handle the object cannot learn its own file name, so it has no path from which to
  // find the program.
  store_module_handle(&not_a_module);
  ShellCommand* command = ShellCommand::create();
  ASSERT_NE(command, nullptr);
  // Preset to a non-null value so the test can see that the failure writes null.
  LPWSTR icon = reinterpret_cast<LPWSTR>(0x1);
  EXPECT_EQ(command->GetIcon(nullptr, &icon), E_FAIL);
  EXPECT_EQ(icon, nullptr);
  EXPECT_EQ(command->Invoke(nullptr, nullptr), E_FAIL);
  FakeShellItem file(u"/srv/a.png");
  FakeItemArray selection({&file});
  EXPECT_EQ(command->Invoke(&selection, nullptr), E_FAIL);
  // The count being back at one shows Invoke released the item it fetched before failing.
  EXPECT_EQ(file.references(), 1u);
  EXPECT_EQ(command->Release(), 0u);
  // Reset so later tests do not inherit the stored handle.
  store_module_handle(nullptr);
}

TEST(ShellApi, ModuleFileNameIsCutToTheBuffer) {
  char16_t full[4096];
  const DWORD length = GetModuleFileNameW(nullptr, full, 4096);
  ASSERT_GT(length, 4u);
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(full, length)),
            std::filesystem::read_symlink("/proc/self/exe").native());

  // Filled with 'x' so a missing terminator would show.
  char16_t cut[4] = {u'x', u'x', u'x', u'x'};
  // When the name does not fit, the result is the buffer size: three units of the name and a NUL.
  EXPECT_EQ(GetModuleFileNameW(nullptr, cut, 4), 4u);
  EXPECT_EQ(std::u16string_view(cut, 3), std::u16string_view(full, 3));
  EXPECT_EQ(cut[3], u'\0');
  EXPECT_EQ(GetModuleFileNameW(nullptr, cut, 0), 0u);
}

TEST(ShellApi, StringDuplicationRefusesNullArguments) {
  LPWSTR copy = reinterpret_cast<LPWSTR>(0x1);
  EXPECT_EQ(SHStrDupW(nullptr, &copy), E_INVALIDARG);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(SHStrDupW(u"x", nullptr), E_INVALIDARG);
  ASSERT_EQ(SHStrDupW(u"", &copy), S_OK);
  EXPECT_EQ(copy[0], u'\0');
  CoTaskMemFree(copy);
}

TEST(ShellApi, ShellExecuteReportsWhatCouldNotBeStarted) {
  auto code = [](HINSTANCE result) { return reinterpret_cast<std::uintptr_t>(result); };
  // An unsupported verb and a missing program each give a fixed small code; a program that starts
  // gives a value above 32.
  EXPECT_EQ(code(ShellExecuteW(nullptr, u"edit", u"/bin/true", u"", nullptr, SW_SHOWNORMAL)), 31u);
  EXPECT_EQ(code(ShellExecuteW(nullptr, u"open", u"/nonexistent/vantorix-app.exe", u"", nullptr,
                               SW_SHOWNORMAL)),
            2u);
  EXPECT_GT(code(ShellExecuteW(nullptr, u"open", u"/bin/true", u"", nullptr, SW_SHOWNORMAL)), 32u);
}

}  // namespace
}  // namespace vantorix::shell
