// Tests of the built library as Explorer uses it: loaded with dlopen and reached only
// through its exports.
#include <dlfcn.h>
#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com.h"
#include "fake_items.h"

namespace vantorix::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeItemArray;
using testing::FakeShellItem;

// Holds the same bytes as CLSID_ShellCommand in shell_command.h. kOtherClass differs only in its
// last byte, which shows that the class id is compared in full.
constexpr CLSID kShellCommandClass{
    0xB7E5F3A2, 0x9C14, 0x4D6B, {0x8A, 0x3E, 0x2F, 0x1C, 0x0D, 0x9B, 0x8A, 0x76}};
constexpr CLSID kOtherClass{
    0xB7E5F3A2, 0x9C14, 0x4D6B, {0x8A, 0x3E, 0x2F, 0x1C, 0x0D, 0x9B, 0x8A, 0x77}};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the symbols a shared object defines in its dynamic symbol table.
std::set<std::string> exported_symbols(const fs::path& path) {
  // Reads a 64-bit ELF image: the section headers at e_shoff are scanned for SHT_DYNSYM tables,
  // and each table's sh_link section holds the names. Undefined symbols, such as the imported
  // dladdr, and local ones are skipped, so only what the object itself defines for others remains.
  const std::string image = read_file(path);
  std::set<std::string> names;
  // A file too short for an ELF header yields an empty set, which then fails the comparison in the
  // test.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    const char* strings = image.data() + sections[section.sh_link].sh_offset;
    // Steps one fixed-size entry at a time. The first entry of a dynamic symbol table is
    // undefined, so the check below drops it.
    for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(strings + symbol.st_name);
    }
  }
  return names;
}

// A fresh folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vantorix-shell-XXXXXX").native();
    // mkdtemp replaces the XXXXXX in place and creates the folder. If that fails, path_ stays
    // empty, and place() asserts against an empty path.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The library loaded from `path`, with its three entry points.
class LoadedShell {
 public:
  explicit LoadedShell(const fs::path& path) {
    // RTLD_NOW resolves every import at load time, so a missing symbol fails here and not in a
    // later call. The first load of an object runs its constructor hook, which calls DllMain with
    // attach.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << ::dlerror();
      return;
    }
    // A missing export leaves its pointer null, which ready() reports; the fixtures assert on that
    // before using any entry point.
    get_class_object = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle_, "DllGetClassObject"));
    can_unload_now = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle_, "DllCanUnloadNow"));
    main = reinterpret_cast<DllMainFn>(::dlsym(handle_, "DllMain"));
  }
  ~LoadedShell() {
    // Closing the last handle unloads the object and runs its destructor hook, which calls DllMain
    // with detach.
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  bool ready() const { return get_class_object && can_unload_now && main; }

  IClassFactory* factory() {
    void* out = nullptr;
    // Each call hands back a fresh factory with one reference, which the caller owns.
    EXPECT_EQ(get_class_object(&kShellCommandClass, &IID_IClassFactory, &out), S_OK);
    return static_cast<IClassFactory*>(out);
  }

  IExplorerCommand* command() {
    IClassFactory* factory = this->factory();
    if (factory == nullptr) return nullptr;
    void* out = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, &IID_IExplorerCommand, &out), S_OK);
    // The factory is released at once. Its count must reach 0 here, so the command it made holds
    // no reference to it.
    EXPECT_EQ(factory->Release(), 0u);
    return static_cast<IExplorerCommand*>(out);
  }

  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
  DllMainFn main = nullptr;

 private:
  void* handle_ = nullptr;
};

// Takes a string the library allocated, copies it and frees it; a null text gives an empty string.
std::u16string take_shell_string(LPWSTR text) {
  std::u16string copy = text != nullptr ? std::u16string(text) : std::u16string();
  std::free(text);  // the task allocator is the C heap
  return copy;
}

class ShellLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell_.ready()); }
  // Each test opens the built library from the path the build passes in and closes it when the
  // fixture is destroyed.
  LoadedShell shell_{SHELL_LIBRARY_PATH};
};

TEST(ShellLibraryFile, ExportsOnlyItsThreeEntryPoints) {
  // The comparison is against the exact set, so any other global or weak symbol the library
  // defines fails the test.
  EXPECT_EQ(exported_symbols(SHELL_LIBRARY_PATH),
            (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain"}));
}

TEST_F(ShellLibrary, NeverAgreesToBeUnloaded) {
  EXPECT_EQ(shell_.can_unload_now(), S_FALSE);
  IExplorerCommand* command = shell_.command();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(shell_.can_unload_now(), S_FALSE);
  command->Release();
  EXPECT_EQ(shell_.can_unload_now(), S_FALSE);
  EXPECT_EQ(shell_.main(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
}

TEST_F(ShellLibrary, ClassObjectRefusals) {
  struct Case {
    const char* what;
    REFCLSID clsid;
    REFIID iid;
    HRESULT expected;
  };
  // The out pointer starts at a non-null marker, so a refusal that leaves it uncleared shows. The
  // factory offers IClassFactory but not the command's interface.
  const Case cases[] = {
      {"another class", &kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"no class id", nullptr, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"interface the factory lacks", &kShellCommandClass, &IID_IExplorerCommand, E_NOINTERFACE},
      {"no interface id", &kShellCommandClass, nullptr, E_POINTER},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(shell_.get_class_object(c.clsid, c.iid, &out), c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  EXPECT_EQ(shell_.get_class_object(&kShellCommandClass, &IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ShellLibrary, FactoryRefusesAggregationAndForeignInterfaces) {
  IClassFactory* factory = shell_.factory();
  ASSERT_NE(factory, nullptr);
  // Any IUnknown can serve as the outer object. Its count staying at 1 shows the refusal took no
  // reference to it.
  FakeItemArray outer;
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->CreateInstance(&outer, &IID_IExplorerCommand, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outer.references(), 1u);
  out = reinterpret_cast<void*>(0x1);
  // The command object lacks IClassFactory, so the object just made is dropped and the out pointer
  // is cleared.
  EXPECT_EQ(factory->CreateInstance(nullptr, &IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
}

// Both objects answer the same interface table around their own interface.
void check_interface_table(IUnknown* object, const IID& own, const IID& foreign) {
  // The object queried as IUnknown is its identity. IInspectable and IAgileObject must return that
  // same pointer, while the object's own interface is a different pointer into the same object.
  void* identity = nullptr;
  ASSERT_EQ(object->QueryInterface(&IID_IUnknown, &identity), S_OK);
  for (const IID* iid : {&IID_IInspectable, &IID_IAgileObject}) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, identity);
    static_cast<IUnknown*>(out)->Release();
  }
  void* part = nullptr;
  EXPECT_EQ(object->QueryInterface(&own, &part), S_OK);
  EXPECT_NE(part, identity);
  // The identity part and the interface part share one count: 1 (caller) + 2 queries.
  EXPECT_EQ(static_cast<IUnknown*>(part)->AddRef(), 4u);
  // Releasing through either pointer lowers the one shared count: 4 after the AddRef, then 3, 2
  // and 1, which leaves the caller's reference.
  EXPECT_EQ(static_cast<IUnknown*>(identity)->Release(), 3u);
  EXPECT_EQ(static_cast<IUnknown*>(part)->Release(), 2u);
  EXPECT_EQ(static_cast<IUnknown*>(part)->Release(), 1u);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(object->QueryInterface(&foreign, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(object->QueryInterface(nullptr, &out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->QueryInterface(&IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ShellLibrary, InterfaceTablesAndSharedCounts) {
  IClassFactory* factory = shell_.factory();
  ASSERT_NE(factory, nullptr);
  check_interface_table(factory, IID_IClassFactory, IID_IExplorerCommand);
  IExplorerCommand* command = shell_.command();
  ASSERT_NE(command, nullptr);
  check_interface_table(command, IID_IExplorerCommand, IID_IShellItem);

  IInspectable* inspectable = nullptr;
  ASSERT_EQ(command->QueryInterface(&IID_IInspectable, reinterpret_cast<void**>(&inspectable)),
            S_OK);
  // The level starts at FullTrust, so the check shows that the call wrote BaseTrust.
  TrustLevel level = FullTrust;
  EXPECT_EQ(inspectable->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, BaseTrust);
  // The remaining 1 is the reference from command(), released below.
  EXPECT_EQ(inspectable->Release(), 1u);

  EXPECT_EQ(command->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ShellLibrary, WeakReferenceResolvesOnlyWhileTheObjectLives) {
  IExplorerCommand* command = shell_.command();
  ASSERT_NE(command, nullptr);
  IWeakReferenceSource* source = nullptr;
  ASSERT_EQ(command->QueryInterface(&IID_IWeakReferenceSource, reinterpret_cast<void**>(&source)),
            S_OK);
  IWeakReference* weak = nullptr;
  ASSERT_EQ(source->GetWeakReference(&weak), S_OK);
  // A count of 1 after releasing the source shows the weak reference holds no strong reference to
  // the command.
  EXPECT_EQ(source->Release(), 1u);

  IInspectable* resolved = nullptr;
  ASSERT_EQ(weak->Resolve(&IID_IExplorerCommand, &resolved), S_OK);
  EXPECT_EQ(static_cast<void*>(resolved), static_cast<void*>(command));
  EXPECT_EQ(resolved->Release(), 1u);

  // Once the last strong reference is gone, Resolve still returns S_OK but yields null, so the
  // weak reference never revives the object.
  EXPECT_EQ(command->Release(), 0u);
  resolved = reinterpret_cast<IInspectable*>(0x1);
  EXPECT_EQ(weak->Resolve(&IID_IExplorerCommand, &resolved), S_OK);
  EXPECT_EQ(resolved, nullptr);
  EXPECT_EQ(weak->Release(), 0u);
}

TEST_F(ShellLibrary, CommandAnswersFromItsArgumentsAlone) {
  IExplorerCommand* command = shell_.command();
  ASSERT_NE(command, nullptr);
  FakeShellItem file(u"/srv/a.png");
  FakeItemArray empty;
  FakeItemArray one({&file});

  // Title, state and tool tip must not depend on the selection: a null array, an empty one and a
  // one-item one all give the same answers.
  for (IShellItemArray* items : std::initializer_list<IShellItemArray*>{nullptr, &empty, &one}) {
    LPWSTR title = nullptr;
    ASSERT_EQ(command->GetTitle(items, &title), S_OK);
    EXPECT_EQ(take_shell_string(title), u"Convert with Vantorix");

    // 99 only marks a value that the call must overwrite.
    EXPCMDSTATE state = 99;
    EXPECT_EQ(command->GetState(items, FALSE, &state), S_OK);
    EXPECT_EQ(state, ECS_ENABLED);

    LPWSTR tip = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(command->GetToolTip(items, &tip), E_NOTIMPL);
    EXPECT_EQ(tip, nullptr);
  }
  // The item was never asked for anything, so its count is still the test's own 1.
  EXPECT_EQ(file.references(), 1u);

  GUID name = kShellCommandClass;
  EXPECT_EQ(command->GetCanonicalName(&name), S_OK);
  EXPECT_EQ(name, GUID_NULL);
  EXPCMDFLAGS flags = 99;
  EXPECT_EQ(command->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, ECF_DEFAULT);
  IEnumExplorerCommand* sub = reinterpret_cast<IEnumExplorerCommand*>(0x1);
  EXPECT_EQ(command->EnumSubCommands(&sub), E_NOTIMPL);
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(command->Release(), 0u);
}

// A copy of the library in a folder of its own, optionally with the stand-in desktop program
// beside it as "vantorix-app.exe".
class ShellCopy : public ::testing::Test {
 protected:
  void place(bool with_app) {
    ASSERT_FALSE(folder_.path().empty());
    fs::copy_file(SHELL_LIBRARY_PATH, folder_.path() / "vantorix_shell.so");
    if (with_app) fs::copy_file(SHELL_FAKE_APP_PATH, folder_.path() / "vantorix-app.exe");
    record_ = folder_.path() / "arguments";
    ASSERT_EQ(::setenv("VANTORIX_FAKE_APP_RECORD", record_.c_str(), 1), 0);
    shell_ = std::make_unique<LoadedShell>(folder_.path() / "vantorix_shell.so");
    ASSERT_TRUE(shell_->ready());
  }

  // The arguments the desktop program received, once it has written them; none when it has
  // not within a limit far longer than a start takes on a busy machine.
  std::optional<std::vector<std::string>> received_arguments() {
    // The program runs on by itself, so the test polls every 20 ms for its record.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(record_)) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> arguments;
    const std::string text = read_file(record_);
    // Each argument ends in a NUL: "a\0b\0" splits into "a" and "b", and an empty record gives no
    // arguments.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      arguments.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return arguments;
  }

  TempFolder folder_;
  fs::path record_;
  std::unique_ptr<LoadedShell> shell_;
};

TEST_F(ShellCopy, IconIsTheDesktopProgramBesideTheLibraryWhetherOrNotItExists) {
  place(false);
  IExplorerCommand* command = shell_->command();
  ASSERT_NE(command, nullptr);
  LPWSTR icon = nullptr;
  ASSERT_EQ(command->GetIcon(nullptr, &icon), S_OK);
  // The icon text is the program's path followed by ",0". The program was not copied here, yet the
  // call still succeeds.
  const std::u16string expected_icon =
      u"" + std::u16string((folder_.path() / "vantorix-app.exe").u16string()) + u",0";
  EXPECT_EQ(take_shell_string(icon), expected_icon);
  EXPECT_EQ(command->Release(), 0u);
}

TEST_F(ShellCopy, DesktopProgramReceivesTheSelectedPaths) {
  place(true);
  IExplorerCommand* command = shell_->command();
  ASSERT_NE(command, nullptr);
  // This path holds a space and a non-ASCII letter, so the check shows that quoting and the UTF-16
  // round trip keep it as one unchanged argument.
  const std::string spaced = (folder_.path() / "my photos" / "x \u00e9.heic").native();
  const std::string plain = (folder_.path() / "y.png").native();
  FakeShellItem first(fs::path(spaced).u16string());
  FakeShellItem second(fs::path(plain).u16string());
  FakeItemArray selection({&first, &second});

  EXPECT_EQ(command->Invoke(&selection, nullptr), S_OK);
  EXPECT_EQ(received_arguments(), (std::vector<std::string>{spaced, plain}));
  // The items and the array are all back to 1, the test's own reference, so Invoke released
  // everything it obtained.
  EXPECT_EQ(first.references(), 1u);
  EXPECT_EQ(second.references(), 1u);
  EXPECT_EQ(selection.references(), 1u);
  EXPECT_EQ(command->Release(), 0u);
}

TEST_F(ShellCopy, EmptySelectionStartsTheDesktopProgramWithoutArguments) {
  place(true);
  IExplorerCommand* command = shell_->command();
  ASSERT_NE(command, nullptr);
  FakeItemArray empty;
  // An empty array gives an empty parameter text, and the program still starts, with no arguments.
  EXPECT_EQ(command->Invoke(&empty, nullptr), S_OK);
  EXPECT_EQ(received_arguments(), std::vector<std::string>{});
  EXPECT_EQ(command->Release(), 0u);
}

TEST_F(ShellCopy, InvokeFailsWithoutStartingAnythingForAnUnusableSelection) {
  place(true);
  IExplorerCommand* command = shell_->command();
  ASSERT_NE(command, nullptr);
  // The failure code the virtual item reports; Invoke must hand the same code back.
  const HRESULT no_path = hresult(0x80070057);
  FakeShellItem file((folder_.path() / "a.png").u16string());
  FakeShellItem virtual_item = FakeShellItem::without_path(no_path);
  // A lone low surrogate after the slash cannot be converted to UTF-8.
  FakeShellItem broken(std::u16string{u'/', char16_t(0xDC00)});
  // The quotes in this name would split it into several arguments, so the whole selection is
  // refused.
  FakeShellItem quoted((folder_.path() / "x\" --evil \"y.png").u16string());
  struct Case {
    const char* what;
    std::vector<FakeShellItem*> items;
    HRESULT expected;
  };
  // A null item ends the selection with S_OK and starts nothing. The first case lists the file
  // twice, and it must still end at 1 reference.
  const Case cases[] = {
      {"virtual item among files", {&file, &virtual_item, &file}, no_path},
      {"unpaired surrogate", {&file, &broken}, HRESULT_NO_UNICODE_TRANSLATION},
      {"null item", {&file, nullptr}, S_OK},
      {"double quote in a path", {&file, &quoted}, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    FakeItemArray selection(c.items);
    EXPECT_EQ(command->Invoke(&selection, nullptr), c.expected) << c.what;
    EXPECT_EQ(file.references(), 1u) << c.what;
  }
  // A null array succeeds without starting anything.
  EXPECT_EQ(command->Invoke(nullptr, nullptr), S_OK);

  // A later valid selection is the only one the program ever sees.
  FakeItemArray valid({&file});
  EXPECT_EQ(command->Invoke(&valid, nullptr), S_OK);
  // No earlier case started the program, so the record holds only this call's path.
  EXPECT_EQ(received_arguments(), (std::vector<std::string>{(folder_.path() / "a.png").native()}));
  EXPECT_EQ(command->Release(), 0u);
}

TEST_F(ShellCopy, MissingDesktopProgramStillSucceeds) {
  place(false);
  IExplorerCommand* command = shell_->command();
  ASSERT_NE(command, nullptr);
  FakeShellItem file(u"/srv/a.png");
  FakeItemArray selection({&file});
  // ShellExecuteW's result is not examined, so a missing program still gives S_OK, and the item is
  // still released.
  EXPECT_EQ(command->Invoke(&selection, nullptr), S_OK);
  EXPECT_EQ(file.references(), 1u);
  EXPECT_EQ(command->Release(), 0u);
}

}  // namespace
}  // namespace vantorix::shell
