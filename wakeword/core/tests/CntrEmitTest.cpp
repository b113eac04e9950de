/*
 * Checks the path from container structures to C source, from identifiers and text escaping up to
 * a complete code model. Small cases compare the emitted text literally, using in-memory streams
 * that drain empties. The "convert audio" tests feed bytes to a stream that writes array
 * initialisers into another stream. The last test compiles a model of random structures with gcc,
 * loads it and packs the compiled data again, so that layout and values are compared with the
 * objects they came from.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/testing/TestSupport.h"
#include "wakeword/core/tests/CntrRecords.h"
#include "wakeword/core/tests/Owned.h"
#include "wakeword/core/wwe_cntr.h"

namespace {

using velmora::quillwren::testing::TempDir;
using wwe::testing::def;
using wwe::testing::Holder;
using wwe::testing::heapText;
using wwe::testing::heapValues;
using wwe::testing::hex;
using wwe::testing::runCommand;
using OwnedStream = wwe::testing::Owned<ByteStream>;
using OwnedObject = wwe::testing::Owned<CntrObject>;


// Reads until a read returns zero, so the stream is used up afterwards and a second call would not
// give the same text.
std::string drain(ByteStream* s) {
  std::string out;
  char chunk[512];
  while (size_t n = wweStreamRead(s, chunk, 1, sizeof chunk)) out.append(chunk, n);
  return out;
}



// An Object over a new structure of `name` that the Object owns.
CntrObject* object(const char* name, void* data) {
  // The data passed in comes from heap or randomStructure, both of which allocate with memAlloc.
  return Cntr_ObjCreate(nullptr, def(name), data);
}

// Copies the bytes of a value into memAlloc storage so an Object can own it. The copy is shallow:
// pointers inside the value are shared, so T must be a plain structure.
template <typename T>
void* heap(const T& value) {
  auto* copy = static_cast<T*>(memAlloc(sizeof(T)));
  std::memcpy(copy, &value, sizeof(T));
  return copy;
}

// A window onto an open text buffer: closing the converter closes the window, not the
// buffer the test reads afterwards.
ByteStream* windowOnto(ByteStream* text) {
  // The extra open is the one that closing the window uses up, which leaves the caller's own hold
  // on the buffer in place.
  wweStreamOpen(text);
  return wweStreamFromOpenStream(text, WWE_STREAM_NO_LIMIT);
}

// The C text of one structure emitted with a fresh context.
std::string emitC(const char* name, const void* data, int floatFormat, Holder& holder, int* rc) {
  // Arrays are named from the counter, which starts at 100: 100 is 1 times 52 plus 48, digits b
  // and W, so the first array is called bW. The structure itself is called s. Text sent to the
  // side stream is not returned, and rc reports whether emission worked.
  OwnedStream out(wweStreamFromBuffer(1024, 1 << 20));
  OwnedStream side(wweStreamFromBuffer(1024, 1 << 20));
  Cntr_EmitContext ctx{};
  std::strcpy(ctx.name, "s");
  ctx.side = side;
  ctx.phase = 1;
  ctx.cFlag = 1;
  ctx.floatFormat = floatFormat;
  ctx.counter = 100;
  *rc = Cntr_Emit(holder, def(name), data, &ctx, out);
  return drain(out);
}

// ---------------------------------------------------------------------------------------

TEST(CntrGenIdent, CountsInBaseFiftyTwoAndSkipsKeywords) {
  // Digits run a to z, then A to Z, with a standing for zero. So 51 is Z, 52 is ba and 52 * 52 is
  // baa. Number 170 is 3 times 52 plus 14, which spells the keyword do; the generator moves on to
  // 171, dp, and returns 172 as the next free number.
  struct Case {
    uint32_t number;
    const char* text;
    uint32_t next;
  } cases[] = {{0, "a", 1}, {1, "b", 2}, {51, "Z", 52}, {52, "ba", 53}, {170, "dp", 172},
               {52 * 52, "baa", 52 * 52 + 1}};
  for (const auto& c : cases) {
    char name[CNTR_IDENT_SIZE];
    EXPECT_EQ(Cntr_GenIdent(c.number, nullptr, name, sizeof name), c.next) << c.number;
    EXPECT_STREQ(name, c.text);
  }
  // Number 1 would be b, which is reserved here, so c is used and the next number is 3. The list
  // ends with a null pointer.
  const char* reserved[] = {"b", nullptr};
  char name[CNTR_IDENT_SIZE];
  EXPECT_EQ(Cntr_GenIdent(1, reserved, name, sizeof name), 3u);
  EXPECT_STREQ(name, "c");
  // Three bytes hold two letters and the terminator, so baa becomes ba. The returned number still
  // advances as if the name had fitted.
  EXPECT_EQ(Cntr_GenIdent(52 * 52, nullptr, name, 3), 52u * 52 + 1);
  EXPECT_STREQ(name, "ba");  // cut to the buffer
}

TEST(CntrGenIdent, FieldKeepsItsIdentifierWithinAStructure) {
  // A negative entry marks a field that has no identifier yet. The function returns 1 when it
  // assigns one and 0 when it repeats one.
  int idents[3] = {-1, -1, -1};
  Cntr_EmitContext ctx{};
  ctx.fieldIdents = idents;
  ctx.fieldIdentCount = 3;
  ctx.counter = 170;
  char name[CNTR_IDENT_SIZE];
  EXPECT_EQ(Cntr_FieldIdent(&ctx, 1, name, sizeof name), 1);
  EXPECT_STREQ(name, "dp");
  EXPECT_EQ(Cntr_FieldIdent(&ctx, 2, name, sizeof name), 1);
  EXPECT_STREQ(name, "dq");
  // Asking for field 1 again yields dp without using up a number. The counter went 170 to 172,
  // passing the keyword, then to 173 for dq, and stays there.
  EXPECT_EQ(Cntr_FieldIdent(&ctx, 1, name, sizeof name), 0);
  EXPECT_STREQ(name, "dp");
  EXPECT_EQ(ctx.counter, 173u);
}

TEST(CntrCModel, IdentifierMustBeACIdentifier) {
  CntrOneInt one{1};
  OwnedObject root(object("oneint", heap(one)));
  struct Case {
    const char* identifier;
    std::string text;
  } cases[] = {{nullptr, "C identifier must not be NULL"},
               {"", "C identifier must not be empty"},
               {"9model", "C identifier \"9model\" must match pattern [A-Za-z_][A-Za-z_0-9]+"},
               {"my-model", "C identifier \"my-model\" must match pattern [A-Za-z_][A-Za-z_0-9]+"}};
  for (const auto& c : cases) {
    OwnedStream out(wweStreamFromBuffer(1024, 1 << 20));
    Holder holder;
    // The identifier is checked before anything is written, so the output stream must still be
    // empty after the refusal.
    EXPECT_EQ(Cntr_WriteCModel(holder, root, c.identifier, 0, nullptr, 0, out), 1);
    EXPECT_EQ(holder.text(), c.text);
    EXPECT_EQ(drain(out), "");
  }
}

TEST(CntrCModel, IdentifierANamesTableBArrayCAndFirstStructureD) {
  CntrOneInt one{5};
  // Root and listed object each get their own heap copy, because each Object owns its data.
  OwnedObject root(object("oneint", heap(one)));
  OwnedObject listed(object("oneint", heap(one)));
  CntrObject* objects[] = {listed};
  OwnedStream out(wweStreamFromBuffer(1024, 1 << 20));
  // With a taken by the model, the table becomes b, the byte array c and the first structure d.
  // The array holds the root's record: a big-endian length of 12, then seven bytes for "oneint"
  // and its terminator, one more byte and the four-byte value 5. With the length's own four bytes
  // that makes the 16 stored in a_priv. Thirteen bytes fit on a row, leaving three for the second.
  ASSERT_EQ(Cntr_WriteCModel(nullptr, root, "a", 0, objects, 1, out), 0);
  EXPECT_EQ(drain(out),
            "static const struct {\n const uint32_t a;\n} d = {\n 0x00000005,\n};\n\n"
            "static const struct {\n const char *a;\n const void *b;\n} b[] = {\n"
            " {\"oneint\", &d},\n};\n\n"
            "static const unsigned char c[] = {\n"
            " 0x00, 0x00, 0x00, 0x0c, 0x6f, 0x6e, 0x65, 0x69, 0x6e, 0x74, 0x00, 0x0a, 0x00,\n"
            " 0x00, 0x00, 0x05,\n};\n\n"
            "static const struct {\n const void *a;\n const void *b;\n size_t c;\n} a_priv = {\n"
            " &b,\n c,\n 16\n};\n\n");
}

TEST(CntrEmit, EmptyPointerIsNullAndSevenDoublesBreakAfterTheThirdAndSixth) {
  // The uint8_t pointer is null, so no array is emitted for it and its initialiser is NULL. The
  // seven doubles get an array of their own, written before the structure because the structure
  // refers to it.
  KeyedDouble d{nullptr, heapValues<double>({1, 2, 3, 4, 5, 6, 7}), 0, 0, 7};
  Holder holder;
  int rc = -1;
  std::string c = emitC("keyed/double", &d, 0, holder, &rc);
  ASSERT_EQ(rc, 0) << holder.text();
  EXPECT_EQ(c,
            "static const double bW[] = {\n"
            " +1.0000000000000000e+00, +2.0000000000000000e+00, +3.0000000000000000e+00,\n"
            " +4.0000000000000000e+00, +5.0000000000000000e+00, +6.0000000000000000e+00,\n"
            " +7.0000000000000000e+00,\n};\n\n"
            "static const struct {\n const uint8_t *a;\n const double *b;\n const uint32_t c;\n"
            " const uint32_t d;\n const uint32_t e;\n} s = {\n NULL,\n bW,\n 0x00000000,\n"
            " 0x00000000,\n 0x00000007,\n};\n\n");
  // Releases the array from heapValues; the structure itself lives on the stack.
  Cntr_Free(nullptr, def("keyed/double"), &d);
}

TEST(CntrEmit, StructuresWhoseCLayoutDiffersOrThatHoldSymbolsAreRefused) {
  // Zeroed structures are enough, because these refusals come from the definition and not from the
  // values.
  CntrMatch match{};
  WordGraph4 graph{};
  KeyedCodeStream code{};
  struct Case {
    const char* name;
    const void* data;
    const char* text;
  } cases[] = {
      {"match", &match, "container \"match\" has no C layout that matches its definition (field 1 at 8, C places it at 4)"},
      {"usearch/wordgraph4", &graph, "container \"usearch/wordgraph4\" has no C layout that matches its definition (field 1 at 2, C places it at 4)"},
      {"keyed/codestream", &code, "container \"keyed/codestream\" field 1: block type 17 cannot be emitted as C source"},
  };
  for (const auto& c : cases) {
    Holder holder;
    int rc = -1;
    // A refused structure must leave the output empty, so that no half-written declaration reaches
    // a source file.
    EXPECT_EQ(emitC(c.name, c.data, 0, holder, &rc), "");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(holder.text(), c.text);
  }
  // The layout of this structure is acceptable; emission fails only on reaching the infinite
  // value, so the returned text is not checked here.
  KeyedFloat inf{nullptr, heapValues<float>({1.0f / 0.0f}), 0, 0, 1};
  Holder holder;
  int rc = -1;
  emitC("keyed/float", &inf, 0, holder, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(holder.text(), "non-finite float cannot be emitted");
  Cntr_Free(nullptr, def("keyed/float"), &inf);
}

TEST(CntrEmit, SymbolSlotsOfTheRootRecordAreRefusedInACodeModel) {
  // Writing a whole model packs the root into a byte array, where an address known only at link
  // time cannot be stored. The message therefore differs from the one emitC gives for the same
  // definition.
  KeyedCodeStream code{1, 2, nullptr, nullptr, 0, 0};
  OwnedObject root(object("keyed/codestream", heap(code)));
  OwnedStream out(wweStreamFromBuffer(1024, 1 << 20));
  Holder holder;
  EXPECT_EQ(Cntr_WriteCModel(holder, root, "m", 0, nullptr, 0, out), 1);
  EXPECT_EQ(holder.text(),
            "container \"keyed/codestream\" field 1: symbol slots cannot be emitted into a code model");
}

TEST(CntrEmit, CommentTextIsSafeInsideACComment) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"plain words", "plain words"},
               {"end */ here", "end * / here"},
               {"nest /* there", "nest / * there"},
               {"a*/*/b", "a* / * /b"},
               {std::string("t\x01\n\xc3\xa9\x7f", 6), "t?????"}};
  for (const auto& c : cases) {
    char buffer[64];
    size_t n = Cntr_CommentText(c.in.data(), c.in.size(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.out);
    EXPECT_EQ(n, std::strlen(c.out));
  }
  // Four bytes leave room for three characters and the terminator; the result counts what was
  // written, without the terminator.
  char small[4];
  EXPECT_EQ(Cntr_CommentText("abcdef", 6, small, sizeof small), 3u);
  EXPECT_STREQ(small, "abc");
}

TEST(CntrEmit, CStringKeepsEveryByteExactly) {
  OwnedStream out(wweStreamFromBuffer(64, 1024));
  // The literal is split so that the test's own source contains no trigraph. The writer escapes
  // question marks for the same reason. Escapes use three octal digits, the most C accepts, so a
  // digit that follows cannot be absorbed into them.
  std::string in("a\"b\\c?" "?/\n\x80", 10);
  EXPECT_EQ(Cntr_WriteCString(out, in.data(), in.size()), 0);
  EXPECT_EQ(drain(out), "a\\042b\\134c\\077\\077/\\012\\200");
}

// ---------------------------------------------------------------------------------------
// The "convert audio" stream

TEST(ConvertAudio, BadArgumentsShowAsTheStreamRc) {
  int state = 0;
  int busy = 1;
  OwnedStream readOnly(wweStreamFromMemory(&state, sizeof state, 0));
  OwnedStream sink(wweStreamFromBuffer(64, 1024));
  // State must point to an int that is zero at creation, which is why busy, holding 1, is refused.
  // The last case has good arguments but an output that cannot be written.
  struct Case {
    ByteStream* output;
    const char* name;
    int* state;
    int rc;
  } cases[] = {{nullptr, "x", &state, WWE_RC_INVALID_ARGUMENT},
               {sink, nullptr, &state, WWE_RC_INVALID_ARGUMENT},
               {sink, "x", nullptr, WWE_RC_INVALID_ARGUMENT},
               {sink, "x", &busy, WWE_RC_INVALID_ARGUMENT},
               {readOnly, "x", &state, WWE_RC_WRONG_MODE}};
  for (const auto& c : cases) {
    // Even with bad arguments a stream comes back; the failure is read from its return code, and
    // writes to it accept nothing.
    OwnedStream s(wweStreamFromConvertAudio(c.output, 0, c.name, c.state));
    EXPECT_EQ(wweStreamRC(s), c.rc);
    EXPECT_EQ(wweStreamWrite(s, "a", 1, 1), 0u);
  }
}

TEST(ConvertAudio, BytesAndWordsComeOutAsArrayInitialisers) {
  struct Case {
    int type;
    size_t bytes;
    const char* text;
  } cases[] = {
      {CONVERT_AUDIO_UCHAR, 14,
       "static const unsigned char n[] = {\n 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,"
       " 0x09, 0x0a, 0x0b, 0x0c,\n 0x0d,\n};\n\n"},
      {CONVERT_AUDIO_UINT8, 13,
       "static const uint8_t n[] = {\n 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,"
       " 0x09, 0x0a, 0x0b, 0x0c,\n};\n\n"},
      {CONVERT_AUDIO_UINT64, 10,
       "static const uint64_t n[] = {\n 0x0706050403020100, 0x0000000000000908,\n};\n\n"},
  };
  for (const auto& c : cases) {
    OwnedStream out(wweStreamFromBuffer(64, 4096));
    int state = 0;
    OwnedStream s(wweStreamFromConvertAudio(windowOnto(out), c.type, "n", &state));
    unsigned char data[16];
    for (unsigned k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k);
    EXPECT_EQ(wweStreamWrite(s, data, 1, c.bytes), c.bytes);
    // Closing writes what remains, such as a partial word and the closing brace, so the buffer is
    // drained only after it.
    EXPECT_EQ(wweStreamClose(s), 0);
    EXPECT_EQ(drain(out), c.text);
  }
}

TEST(ConvertAudio, SymbolNamesNeedAWholeWordAndAKnownState) {
  OwnedStream out(wweStreamFromBuffer(64, 4096));
  int state = 0;
  OwnedStream s(wweStreamFromConvertAudio(windowOnto(out), CONVERT_AUDIO_UINT64, "n", &state));
  EXPECT_EQ(wweStreamWrite(s, "\x01\x02", 1, 2), 2u);
  // The stream reads state through the pointer at each write: 0 means raw bytes, 1 means the name
  // of a symbol. Two bytes of an eight-byte word are pending here, so a name is refused as off by
  // 2.
  state = 1;
  EXPECT_EQ(wweStreamWrite(s, "sym", 1, 3), 0u);
  EXPECT_EQ(wweStreamRC(s), WWE_RC_FAILED);
  EXPECT_STREQ(wweStreamErrorDetail(s), "Identifier not aligned on 8 byte boundary, off by 2.");
  state = 0;
  // Six zero bytes complete the word begun with 01 02, giving 0x0000000000000201. The refused
  // write must not have disturbed those two pending bytes.
  EXPECT_EQ(wweStreamWrite(s, "\0\0\0\0\0\0", 1, 6), 6u);
  state = 1;
  EXPECT_EQ(wweStreamWrite(s, "sym", 1, 3), 3u);  // the whole name is one item
  EXPECT_EQ(wweStreamRC(s), 0);
  state = 2;
  EXPECT_EQ(wweStreamWrite(s, "x", 1, 1), 0u);
  EXPECT_STREQ(wweStreamErrorDetail(s), "Invalid source type 2, must be 0 or 1.");
  state = 0;
  EXPECT_EQ(wweStreamClose(s), 0);
  EXPECT_EQ(drain(out),
            "static const uint64_t n[] = {\n 0x0000000000000201, (uint64_t)&sym,\n};\n\n");
}

// ---------------------------------------------------------------------------------------
// Compiling a code model

struct CompiledModel {
  // Matches the emitted _priv structure member by member: pointer to the table, pointer to the
  // record bytes, size. The order must follow the generated text, since the library's pointer is
  // cast to this type.
  const void* table;
  const void* bytes;
  size_t size;
};
// One row of the emitted table, the structure's name and its address, in the order the generated
// source declares them.
struct NameEntry {
  const char* name;
  const void* data;
};

// Objects of every definition a code model can hold, with random (finite) contents.
std::vector<CntrObject*> modelObjects(std::mt19937& random) {
  std::vector<CntrObject*> out;
  for (const char* name : {"oneint", "raw", "wave", "keyed/string", "keyed/object", "keyed/s16",
                           "keyed/s32", "keyed/s64", "keyed/float", "keyed/double", "keyed/stream",
                           "arrayS2D", "dataflow/bin/config", "dataflow/bin/conn",
                           "dataflow/bin/elem", "dataflow/bin/set", "dnn/cC", "dnn/cC/array"}) {
    for (int k = 0; k < 2; ++k) {
      // Takes a reference on each object, which the test gives back at its end. Two objects per
      // name, in list order, place name number n at positions 2n and 2n + 1.
      out.push_back(static_cast<CntrObject*>(
          rcRetain(object(name, wwe::testing::randomStructure(def(name), random)))));
    }
  }
  return out;
}

TEST(CntrCModel, GccCompilesTheModelAndItsStructuresPackLikeTheOriginals) {
  // A fixed seed makes the random contents the same on each run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<CntrObject*> objects = modelObjects(random);
  // "dataflow/bin/config" is the thirteenth name, so its two objects sit at 24 and 25. The
  // assertion below catches a change to the list that shifts them.
  CntrObject* root = objects[24];  // a "dataflow/bin/config"
  ASSERT_STREQ(root->def->name, "dataflow/bin/config");
  for (int floatFormat : {0, 1}) {
    SCOPED_TRACE("float format " + std::to_string(floatFormat));
    TempDir dir;
    OwnedStream out(wweStreamFromBuffer(4096, 1 << 24));
    Holder holder;
    ASSERT_EQ(Cntr_WriteCModel(holder, root, "wwemodel", floatFormat, objects.data(),
                               objects.size(), out), 0)
        << holder.text();
    std::string source = drain(out);
    dir.write("model.c", source);

    // Layout checks in the harness: every structure as large as the engine's, every member
    // where the engine keeps it.
    std::string harness = "#include <stddef.h>\n#include <stdint.h>\n#include \"model.c\"\n";
    // Matches the line that starts the initialiser of a single named structure. Arrays are left
    // out by their brackets and wwemodel_priv by its underscore, so match number k belongs to
    // objects[k].
    std::regex structure("\n\\} ([A-Za-z]+) = \\{\n");
    size_t k = 0;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), structure);
         it != std::sregex_iterator(); ++it, ++k) {
      ASSERT_LT(k, objects.size());
      const Cntr_Def* d = objects[k]->def;
      std::string name = (*it)[1];
      harness += "_Static_assert(sizeof(" + name + ") == " + std::to_string(d->size) +
                 ", \"size of " + d->name + "\");\n";
      for (uint32_t i = 0; i < d->fieldCount; ++i) {
        char member[CNTR_IDENT_SIZE];
        // Member names restart in each structure, so field i carries the identifier for number i:
        // a for field 0, b for field 1.
        Cntr_GenIdent(i, nullptr, member, sizeof member);
        harness += "_Static_assert(__builtin_offsetof(__typeof__(" + name + "), " + member +
                   ") == " + std::to_string(d->fields[i].offset) + ", \"offset in " + d->name +
                   "\");\n";
      }
    }
    EXPECT_EQ(k, objects.size());
    // The model's variables are static and cannot be looked up in the library, so the harness,
    // which includes the source, exports a function returning the address.
    harness += "const void* modelDescriptor(void) { return &wwemodel_priv; }\n";
    dir.write("harness.c", harness);
    int status = -1;
    std::string compiler = runCommand("cd " + dir.path() +
                                   " && gcc -std=c11 -Wall -Werror -fPIC -shared -o model.so harness.c",
                               &status);
    ASSERT_EQ(status, 0) << compiler;

    // Both passes export the same function name, so symbols are kept local to each loaded library.
    void* library = dlopen(dir.file("model.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto descriptor = reinterpret_cast<const void* (*)()>(dlsym(library, "modelDescriptor"));
    ASSERT_NE(descriptor, nullptr);
    auto* model = static_cast<const CompiledModel*>(descriptor());
    // The root record, byte for byte.
    std::string expected = wwe::testing::record(root->def, root->data);
    EXPECT_EQ(model->size, expected.size());
    EXPECT_EQ(hex(std::string(static_cast<const char*>(model->bytes), model->size)), hex(expected));
    // The compiled structures, used in place as the engine's own data, pack exactly like
    // the Objects they came from (floats bit for bit included).
    auto* entries = static_cast<const NameEntry*>(model->table);
    for (size_t n = 0; n < objects.size(); ++n) {
      EXPECT_STREQ(entries[n].name, objects[n]->def->name);
      EXPECT_EQ(hex(wwe::testing::packed(objects[n]->def, entries[n].data)),
                hex(wwe::testing::packed(objects[n]->def, objects[n]->data)))
          << objects[n]->def->name;
    }
    // The table, names and bytes live inside the library, so it is closed only after the last
    // comparison.
    dlclose(library);
  }
  for (CntrObject* o : objects) rcRelease(o);
}

}  // namespace
