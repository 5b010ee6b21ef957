# Local models: the model catalog compiled into the host, and the tests of the catalog, the
# installation records, download progress, the models snapshot and the state reply.

# resources/model-catalog.json becomes a byte array in a generated source, so the host carries
# the document exactly as it is kept (no quoting rules to break). Editing the document re-runs
# the configuration, which rewrites the source only when the bytes changed.
set(BRENVO_MODEL_CATALOG_JSON "${CMAKE_SOURCE_DIR}/resources/model-catalog.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRENVO_MODEL_CATALOG_JSON}")
file(READ "${BRENVO_MODEL_CATALOG_JSON}" BRENVO_MODEL_CATALOG_HEX HEX)
file(SIZE "${BRENVO_MODEL_CATALOG_JSON}" BRENVO_MODEL_CATALOG_SIZE)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BRENVO_MODEL_CATALOG_BYTES "${BRENVO_MODEL_CATALOG_HEX}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       BRENVO_MODEL_CATALOG_BYTES "${BRENVO_MODEL_CATALOG_BYTES}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/model_catalog_data.cpp" CONTENT
"// Generated from resources/model-catalog.json by cmake/22-models.cmake; do not edit.
#include <cstddef>

namespace brenvo::detail {
extern const unsigned char kBuiltInModelCatalog[];
extern const std::size_t kBuiltInModelCatalogSize;
const unsigned char kBuiltInModelCatalog[] = {
@BRENVO_MODEL_CATALOG_BYTES@
};
const std::size_t kBuiltInModelCatalogSize = @BRENVO_MODEL_CATALOG_SIZE@;
}  // namespace brenvo::detail
" @ONLY)
target_sources(brenvo_core PRIVATE "${CMAKE_BINARY_DIR}/generated/model_catalog_data.cpp")

file(GLOB BRENVO_MODELS_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/models/*_test.cpp")
brenvo_add_test(models_test SOURCES ${BRENVO_MODELS_TESTS})
target_compile_definitions(models_test PRIVATE BRENVO_MODEL_CATALOG_JSON="${BRENVO_MODEL_CATALOG_JSON}")
