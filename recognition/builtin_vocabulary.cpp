// The vocabulary shipped with the engine: trained once on natural photographs by
// scripts/build-vocabulary.sh and linked into the program, so that no process trains one.
#include "recognition/binary_vocabulary.h"

#include <cstdio>
#include <mutex>

// The stored form of recognition/data/vocabulary.bin, placed in the read-only data by the assembler.
extern "C" const std::uint8_t orbisto_builtin_vocabulary[];
extern "C" const std::uint8_t orbisto_builtin_vocabulary_end[];
__asm__(".pushsection .rodata\n"
        ".balign 16\n"
        ".globl orbisto_builtin_vocabulary\n"
        "orbisto_builtin_vocabulary:\n"
        ".incbin \"" ORBISTO_VOCABULARY_FILE "\"\n"
        ".globl orbisto_builtin_vocabulary_end\n"
        "orbisto_builtin_vocabulary_end:\n"
        ".popsection\n");

namespace orbisto::recognition {

std::shared_ptr<const BinaryVocabulary> BuiltinVocabulary() {
    static std::once_flag once;
    static std::shared_ptr<const BinaryVocabulary> vocabulary;
    std::call_once(once, [] {
        const std::span<const std::uint8_t> bytes(
            orbisto_builtin_vocabulary, static_cast<std::size_t>(orbisto_builtin_vocabulary_end - orbisto_builtin_vocabulary));
        auto loaded = BinaryVocabulary::Deserialize(bytes);
        if (!loaded) {
            // Only a broken build gets here: the file is checked when it is made.
            std::fprintf(stderr, "the built-in recognition vocabulary is damaged\n");
            std::abort();
        }
        vocabulary = std::make_shared<const BinaryVocabulary>(std::move(*loaded));
    });
    return vocabulary;
}

}  // namespace orbisto::recognition
