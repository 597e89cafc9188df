# The OCR engine: the C++ pipeline (quorinth_ocr_engine_core, also used by the
# benchmark) and the shared library RapidOcrOnnx with the C interface over it.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs dnn)

set(QUORINTH_OCR_ENGINE_SRC ${CMAKE_CURRENT_LIST_DIR})
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH QUORINTH_OCR_ENGINE_ROOT)

# Its loops run per pixel and per network output: optimised in every build type,
# Debug included (a library, not our application logic).
function(quorinth_ocr_engine_flags target)
  quorinth_warnings(${target})
  target_compile_options(${target} PRIVATE -O2)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                             POSITION_INDEPENDENT_CODE ON)
endfunction()

add_library(quorinth_ocr_engine_core STATIC
  ${QUORINTH_OCR_ENGINE_SRC}/ctc.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/db_postprocess.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/engine.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/flat_graph.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/geometry.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/net_runner_opencv.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/preprocess.cpp
  ${QUORINTH_OCR_ENGINE_SRC}/spaces.cpp)
target_include_directories(quorinth_ocr_engine_core PUBLIC ${QUORINTH_OCR_ENGINE_SRC})
target_link_libraries(quorinth_ocr_engine_core PUBLIC opencv_core opencv_imgproc opencv_dnn)
quorinth_ocr_engine_flags(quorinth_ocr_engine_core)
# The networks' second backend (see ocr-engine/CMakeLists.txt); without it a
# stub says it is not there and everything runs on OpenCV.
if(QUORINTH_OCR_DNNL)
  target_sources(quorinth_ocr_engine_core PRIVATE ${QUORINTH_OCR_ENGINE_SRC}/dnnl_runner.cpp)
  target_link_libraries(quorinth_ocr_engine_core PRIVATE DNNL::dnnl OpenMP::OpenMP_CXX)
else()
  target_sources(quorinth_ocr_engine_core PRIVATE ${QUORINTH_OCR_ENGINE_SRC}/dnnl_runner_none.cpp)
endif()

# Only the five C functions are exported (OCR_API); the core and OpenCV stay inside.
add_library(RapidOcrOnnx SHARED ${QUORINTH_OCR_ENGINE_SRC}/c_api.cpp)
target_compile_definitions(RapidOcrOnnx PRIVATE QUORINTH_OCR_ENGINE_BUILD)
target_include_directories(RapidOcrOnnx PUBLIC ${QUORINTH_OCR_ENGINE_ROOT}/include)
target_link_libraries(RapidOcrOnnx PRIVATE quorinth_ocr_engine_core opencv_imgcodecs)
target_link_options(RapidOcrOnnx PRIVATE -Wl,--exclude-libs,ALL)
quorinth_ocr_engine_flags(RapidOcrOnnx)

# Tests.
if(QUORINTH_BUILD_TESTS)
  include(GoogleTest)
  set(QUORINTH_OCR_ENGINE_TESTS ${QUORINTH_OCR_ENGINE_ROOT}/tests)

  quorinth_test(ocr_engine_logic_test
    SOURCES ${QUORINTH_OCR_ENGINE_TESTS}/geometry_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/db_postprocess_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/flat_graph_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/ctc_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/preprocess_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/spaces_test.cpp
    DEPS quorinth_ocr_engine_core)

  quorinth_test(ocr_engine_test
    SOURCES ${QUORINTH_OCR_ENGINE_TESTS}/c_api_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/recognition_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/sanitizer_hooks.cpp
    DEPS RapidOcrOnnx opencv_imgcodecs opencv_imgproc
    LABELS ocr)
  target_compile_definitions(ocr_engine_test PRIVATE
    QUORINTH_OCR_MODELS_DIR="${QUORINTH_OCR_MODELS_DIR}"
    QUORINTH_OCR_FIXTURES_DIR="${QUORINTH_OCR_ENGINE_TESTS}/fixtures")
  # The converted models of models/models.cmake.
  add_dependencies(ocr_engine_test quorinth_ocr_models)

  # The networks on both backends, and which one the engine picks.
  quorinth_test(ocr_engine_backend_test
    SOURCES ${QUORINTH_OCR_ENGINE_TESTS}/net_backends_test.cpp
            ${QUORINTH_OCR_ENGINE_TESTS}/sanitizer_hooks.cpp
    DEPS quorinth_ocr_engine_core opencv_imgcodecs opencv_imgproc
    LABELS ocr)
  target_compile_definitions(ocr_engine_backend_test PRIVATE
    QUORINTH_OCR_MODELS_DIR="${QUORINTH_OCR_MODELS_DIR}"
    QUORINTH_OCR_FIXTURES_DIR="${QUORINTH_OCR_ENGINE_TESTS}/fixtures")
  add_dependencies(ocr_engine_backend_test quorinth_ocr_models)
endif()
