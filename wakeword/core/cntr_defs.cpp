// The container definitions of the engine core, built from the real structures so that the
// in-memory layout follows the host while the packed form stays the same everywhere.

#include <cstddef>

#include "wakeword/core/cntr_internal.h"
#include "wakeword/core/cntr_field_builders.h"
#include "wakeword/core/wwe_cntr.h"

namespace {

using namespace wwe_cntr_fields;

// An entry's place in these tables is its field number, and the small number passed to array() and
// structArray() is the number of the field holding the length. Moving an entry therefore means
// renumbering those references, and it also changes the packed form, which follows table order
// except where a length is pulled ahead of its array.
const Cntr_Field kOneInt[] = {fixed(CNTR_U32, offsetof(CntrOneInt, value))};

// The length lies after the pointer in memory but goes out first: packing field 0 packs field 1
// before the bytes, and field 1 is then skipped when its own turn comes. Three bytes are stored as
// 00 00 00 03 followed by the bytes themselves.
const Cntr_Field kRaw[] = {
    array(CNTR_U8_ARRAY, offsetof(CntrRaw, bytes), 1),
    fixed(CNTR_U32, offsetof(CntrRaw, length)),
};

// Two arrays with independent lengths. Both lengths already stand ahead of their arrays, so the
// packed order is the same as the table order.
const Cntr_Field kWave[] = {
    fixed(CNTR_U32, offsetof(CntrWave, sampleCount)),
    array(CNTR_U16_ARRAY, offsetof(CntrWave, samples), 0),
    fixed(CNTR_U32, offsetof(CntrWave, valueCount)),
    array(CNTR_F32_ARRAY, offsetof(CntrWave, values), 2),
};

// One field with a count of 6 would pack values to the same bytes, but separate fields give each
// value a member of its own in emitted C source.
const Cntr_Field kMatch[] = {
    fixed(CNTR_U32, offsetof(CntrMatch, first)),
    fixed(CNTR_U32, offsetof(CntrMatch, values[0])),
    fixed(CNTR_U32, offsetof(CntrMatch, values[1])),
    fixed(CNTR_U32, offsetof(CntrMatch, values[2])),
    fixed(CNTR_U32, offsetof(CntrMatch, values[3])),
    fixed(CNTR_U32, offsetof(CntrMatch, values[4])),
    fixed(CNTR_U32, offsetof(CntrMatch, values[5])),
};

// Packed order is keyLength, key, valueLength, value, flags, because the two arrays pull their
// lengths forward. The table serves both "keyed/string" and "keyed/object", so a change here
// alters both.
const Cntr_Field kKeyedString[] = {
    array(CNTR_U8_ARRAY, offsetof(KeyedString, key), 3),
    array(CNTR_U8_ARRAY, offsetof(KeyedString, value), 4),
    fixed(CNTR_U32, offsetof(KeyedString, flags)),
    fixed(CNTR_U32, offsetof(KeyedString, keyLength)),
    fixed(CNTR_U32, offsetof(KeyedString, valueLength)),
};

// The numeric keyed records share one layout; only the value array's block type differs.
#define KEYED_VALUES(Name, Type, block)                  \
  const Cntr_Field Name[] = {                            \
      array(CNTR_U8_ARRAY, offsetof(Type, key), 3),      \
      array(block, offsetof(Type, values), 4),           \
      fixed(CNTR_U32, offsetof(Type, flags)),            \
      fixed(CNTR_U32, offsetof(Type, keyLength)),        \
      fixed(CNTR_U32, offsetof(Type, count)),            \
  };
// The integer records use unsigned block types because just the width matters when bits are
// copied. A 16-bit -1 is packed as ff ff and appears in C source as 0xffff.
KEYED_VALUES(kKeyedS16, KeyedS16, CNTR_U16_ARRAY)
KEYED_VALUES(kKeyedS32, KeyedS32, CNTR_U32_ARRAY)
KEYED_VALUES(kKeyedS64, KeyedS64, CNTR_U64_ARRAY)
KEYED_VALUES(kKeyedFloat, KeyedFloat, CNTR_F32_ARRAY)
KEYED_VALUES(kKeyedDouble, KeyedDouble, CNTR_F64_ARRAY)
#undef KEYED_VALUES

const Cntr_Field kKeyedStream[] = {
    fixed(CNTR_U32, offsetof(KeyedStream, flags)),
    array(CNTR_U8_ARRAY, offsetof(KeyedStream, key), 3),
    array(CNTR_BYTE_STREAM, offsetof(KeyedStream, data), 4),
    fixed(CNTR_U32, offsetof(KeyedStream, keyLength)),
    fixed(CNTR_U32, offsetof(KeyedStream, dataLength)),
};

// The symbol slot takes field number 1, so the length references are 4 and 5 here, against 3 and 4
// in kKeyedStream. The slot is also why this record is refused by C source emission and as the
// root of a code model.
const Cntr_Field kKeyedCodeStream[] = {
    fixed(CNTR_U32, offsetof(KeyedCodeStream, flags)),
    fixed(CNTR_SLOT64, offsetof(KeyedCodeStream, symbol)),
    array(CNTR_U8_ARRAY, offsetof(KeyedCodeStream, key), 4),
    array(CNTR_BYTE_STREAM, offsetof(KeyedCodeStream, data), 5),
    fixed(CNTR_U32, offsetof(KeyedCodeStream, keyLength)),
    fixed(CNTR_U32, offsetof(KeyedCodeStream, dataLength)),
};

// The view names field 0 as its dimensions and field 2 as its data. Row pointers are not packed,
// just the shape and the data, and the length must equal the product of the dimensions: dims of 2
// and 3 need a length of 6.
const Cntr_Field kArrayS2D[] = {
    fixed(CNTR_U32, offsetof(ArrayS2D, dims), 2),
    fixed(CNTR_U32, offsetof(ArrayS2D, length)),
    array(CNTR_U16_ARRAY, offsetof(ArrayS2D, data), 1),
    view(offsetof(ArrayS2D, rows), 0, 2, sizeof(int16_t)),
};

// Five pointers come first and their five counts follow as fields 5 to 9, so adding a pointer
// shifts all those references. The element definitions are found by name, and the names used here
// must stay in step with kCoreDefs. The strides must be the real element sizes, since elements are
// reached by stepping that far.
const Cntr_Field kBinConfig[] = {
    structArray(offsetof(DataflowBinConfig, connections), 5, sizeof(DataflowBinConn),
                "dataflow/bin/conn"),
    structArray(offsetof(DataflowBinConfig, elements), 6, sizeof(DataflowBinElem),
                "dataflow/bin/elem"),
    structArray(offsetof(DataflowBinConfig, inputs), 7, sizeof(DataflowBinChan),
                "dataflow/bin/chan"),
    structArray(offsetof(DataflowBinConfig, outputs), 8, sizeof(DataflowBinChan),
                "dataflow/bin/chan"),
    structArray(offsetof(DataflowBinConfig, settings), 9, sizeof(DataflowBinSet),
                "dataflow/bin/set"),
    fixed(CNTR_U32, offsetof(DataflowBinConfig, connectionCount)),
    fixed(CNTR_U32, offsetof(DataflowBinConfig, elementCount)),
    fixed(CNTR_U32, offsetof(DataflowBinConfig, inputCount)),
    fixed(CNTR_U32, offsetof(DataflowBinConfig, outputCount)),
    fixed(CNTR_U32, offsetof(DataflowBinConfig, settingCount)),
};

// Both ports lie inside the record itself, so they need neither a pointer nor a length field. A
// connection packs to four 32-bit values, 16 bytes: element and port of the source, then of the
// destination.
const Cntr_Field kBinConn[] = {
    inlined(offsetof(DataflowBinConn, source), 1, sizeof(DataflowBinPort), "dataflow/bin/port"),
    inlined(offsetof(DataflowBinConn, destination), 1, sizeof(DataflowBinPort),
            "dataflow/bin/port"),
};

const Cntr_Field kBinPort[] = {
    fixed(CNTR_U32, offsetof(DataflowBinPort, element)),
    fixed(CNTR_U32, offsetof(DataflowBinPort, port)),
};

const Cntr_Field kBinElem[] = {
    array(CNTR_U8_ARRAY, offsetof(DataflowBinElem, type), 2),
    array(CNTR_U8_ARRAY, offsetof(DataflowBinElem, name), 3),
    fixed(CNTR_U32, offsetof(DataflowBinElem, typeLength)),
    fixed(CNTR_U32, offsetof(DataflowBinElem, nameLength)),
};

const Cntr_Field kBinChan[] = {
    array(CNTR_U8_ARRAY, offsetof(DataflowBinChan, name), 2),
    array(CNTR_U8_ARRAY, offsetof(DataflowBinChan, description), 3),
    fixed(CNTR_U32, offsetof(DataflowBinChan, nameLength)),
    fixed(CNTR_U32, offsetof(DataflowBinChan, descriptionLength)),
};

// With three pointers in front, the lengths start at field 3. Packing gives length and text for
// name, setting and targets in turn.
const Cntr_Field kBinSet[] = {
    array(CNTR_U8_ARRAY, offsetof(DataflowBinSet, name), 3),
    array(CNTR_U8_ARRAY, offsetof(DataflowBinSet, setting), 4),
    array(CNTR_U8_ARRAY, offsetof(DataflowBinSet, targets), 5),
    fixed(CNTR_U32, offsetof(DataflowBinSet, nameLength)),
    fixed(CNTR_U32, offsetof(DataflowBinSet, settingLength)),
    fixed(CNTR_U32, offsetof(DataflowBinSet, targetsLength)),
};

// Sizes and kinds both take their length from field 0, so the two arrays must have layerCount
// elements each while the count is stored once. A layerCount of 3 means three 16-bit sizes and
// then three bytes of kinds.
const Cntr_Field kDnnCC[] = {
    fixed(CNTR_U16, offsetof(DnnCC, layerCount)),
    fixed(CNTR_U16, offsetof(DnnCC, scaleCount)),
    fixed(CNTR_U32, offsetof(DnnCC, weightCount)),
    array(CNTR_U16_ARRAY, offsetof(DnnCC, sizes), 0),
    array(CNTR_U8_ARRAY, offsetof(DnnCC, kinds), 0),
    array(CNTR_U16_ARRAY, offsetof(DnnCC, scales), 1),
    array(CNTR_U8_ARRAY, offsetof(DnnCC, weights), 2),
};

// The nets are stored one after the other in full, each with its own counts and arrays, so nets of
// different sizes can share one array.
const Cntr_Field kDnnCCArray[] = {
    fixed(CNTR_U32, offsetof(DnnCCArray, count)),
    structArray(offsetof(DnnCCArray, nets), 0, sizeof(DnnCC), "dnn/cC"),
};

// Fields 0 and 15 are 16-bit values described as 32-bit fields (see WordGraph4).
const Cntr_Field kWordGraph4[] = {
    fixed(CNTR_U32, offsetof(WordGraph4, value0)),
    fixed(CNTR_U16, offsetof(WordGraph4, count)),
    fixed(CNTR_U16, offsetof(WordGraph4, value2)),
    fixed(CNTR_U16, offsetof(WordGraph4, count3)),
    array(CNTR_U16_ARRAY, offsetof(WordGraph4, array4), 1),
    array(CNTR_U16_ARRAY, offsetof(WordGraph4, array5), 1),
    array(CNTR_U8_ARRAY, offsetof(WordGraph4, array6), 1),
    fixed(CNTR_U32, offsetof(WordGraph4, count7)),
    array(CNTR_U32_ARRAY, offsetof(WordGraph4, array8), 1),
    array(CNTR_U32_ARRAY, offsetof(WordGraph4, array9), 7),
    fixed(CNTR_U32, offsetof(WordGraph4, count10)),
    array(CNTR_U32_ARRAY, offsetof(WordGraph4, array11), 1),
    array(CNTR_U16_ARRAY, offsetof(WordGraph4, array12), 10),
    array(CNTR_U16_ARRAY, offsetof(WordGraph4, array13), 3),
    fixed(CNTR_U16, offsetof(WordGraph4, value14)),
    fixed(CNTR_U32, offsetof(WordGraph4, count15)),
    array(CNTR_U8_ARRAY, offsetof(WordGraph4, array16), 15),
};
// The length of array16 comes from field 15, so its four bytes must be exactly these two halves.
// If the members moved apart, the length would take in unrelated bytes.
static_assert(offsetof(WordGraph4, count15High) == offsetof(WordGraph4, count15) + 2,
              "field 15 spans count15 and count15High");
// Field 1 describes count again, so its value is packed twice, once within field 0. The overlap
// also means that cLayout refuses this definition for C source: C would place field 1 four bytes
// after field 0 starts, not two.
static_assert(offsetof(WordGraph4, count) == offsetof(WordGraph4, value0) + 2,
              "field 0 spans value0 and count");

// Structures that their element types handle themselves: no stored fields.
constexpr Cntr_Def empty(const char* name) { return {name, 0, 0, nullptr}; }

// Sub-structures named in the tables above are listed here under the same names. For the entries
// made with empty() the packer finds no fields, writes nothing and reports success.
const Cntr_Def kCoreDefs[] = {
    WWE_CNTR_DEF("oneint", CntrOneInt, kOneInt),
    WWE_CNTR_DEF("raw", CntrRaw, kRaw),
    WWE_CNTR_DEF("wave", CntrWave, kWave),
    WWE_CNTR_DEF("match", CntrMatch, kMatch),
    WWE_CNTR_DEF("keyed/string", KeyedString, kKeyedString),
    WWE_CNTR_DEF("keyed/object", KeyedString, kKeyedString),
    WWE_CNTR_DEF("keyed/s16", KeyedS16, kKeyedS16),
    WWE_CNTR_DEF("keyed/s32", KeyedS32, kKeyedS32),
    WWE_CNTR_DEF("keyed/s64", KeyedS64, kKeyedS64),
    WWE_CNTR_DEF("keyed/float", KeyedFloat, kKeyedFloat),
    WWE_CNTR_DEF("keyed/double", KeyedDouble, kKeyedDouble),
    WWE_CNTR_DEF("keyed/stream", KeyedStream, kKeyedStream),
    WWE_CNTR_DEF("keyed/codestream", KeyedCodeStream, kKeyedCodeStream),
    WWE_CNTR_DEF("arrayS2D", ArrayS2D, kArrayS2D),
    WWE_CNTR_DEF("dataflow/bin/config", DataflowBinConfig, kBinConfig),
    WWE_CNTR_DEF("dataflow/bin/conn", DataflowBinConn, kBinConn),
    WWE_CNTR_DEF("dataflow/bin/port", DataflowBinPort, kBinPort),
    WWE_CNTR_DEF("dataflow/bin/elem", DataflowBinElem, kBinElem),
    WWE_CNTR_DEF("dataflow/bin/chan", DataflowBinChan, kBinChan),
    WWE_CNTR_DEF("dataflow/bin/set", DataflowBinSet, kBinSet),
    WWE_CNTR_DEF("dnn/cC", DnnCC, kDnnCC),
    WWE_CNTR_DEF("dnn/cC/array", DnnCCArray, kDnnCCArray),
    WWE_CNTR_DEF("usearch/wordgraph4", WordGraph4, kWordGraph4),
    empty("dnn/data"),
    empty("dnn/dnn"),
    empty("fbank/context"),
    empty("fbank/estimate"),
    empty("fbank/fvariable"),
    empty("fbank/ivariable"),
    empty("fcontext/buffer1"),
    empty("modfeature/runtime"),
    empty("nn/cnn"),
    empty("nn/inn"),
    empty("nn/lnn"),
    empty("nn/nn"),
    empty("nn/nnm"),
    empty("nnpq/pqf1"),
    empty("nnpq/pqf2"),
    empty("pmvdr/fvariable"),
    empty("pmvdr/ivariable"),
    empty("srandom/srandom"),
    empty("usearch/phonrulesV"),
};


}  // namespace

namespace wwe::cntr {

// The count is taken from the array itself, so a new entry in kCoreDefs needs no change here. The
// pointer count must not be null, as it is written without a test.
const Cntr_Def* coreDefs(size_t* count) {
  *count = sizeof(kCoreDefs) / sizeof(kCoreDefs[0]);
  // The table has static storage: callers must not free it, and it stays valid for the whole run.
  return kCoreDefs;
}

}  // namespace wwe::cntr
