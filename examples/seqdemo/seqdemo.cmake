# Sequence demo package, packed into ${CMAKE_BINARY_DIR}/seqdemo (install.cab, demo_layer.cab).
# Include this file after the targets cabpack and seqdemo_plugin (tests/plugins) are defined.
set(SEQDEMO_SRC ${CMAKE_CURRENT_LIST_DIR})
set(SEQDEMO_OUT ${CMAKE_BINARY_DIR}/seqdemo)
file(GLOB SEQDEMO_SOURCES ${SEQDEMO_SRC}/store/* ${SEQDEMO_SRC}/layer/*)
add_custom_command(
  OUTPUT ${SEQDEMO_OUT}/install.cab ${SEQDEMO_OUT}/demo_layer.cab
  COMMAND sh ${SEQDEMO_SRC}/build.sh $<TARGET_FILE:cabpack> $<TARGET_FILE:seqdemo_plugin> ${SEQDEMO_OUT}
  DEPENDS cabpack seqdemo_plugin ${SEQDEMO_SOURCES} ${SEQDEMO_SRC}/build.sh
  COMMENT "Packing the sequence demo package"
  VERBATIM)
add_custom_target(seqdemo_package ALL DEPENDS ${SEQDEMO_OUT}/install.cab ${SEQDEMO_OUT}/demo_layer.cab)
