# The route table: NewServer and RegisterRoutes.
add_library(orbisca_routes STATIC ${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp)
target_link_libraries(orbisca_routes PUBLIC orbisca_crud orbisca_http orbisca_codec orbisca_models orbisca_config)
if(TARGET orbisca_api_v1)
  target_link_libraries(orbisca_routes PUBLIC orbisca_api_v1)
  target_compile_definitions(orbisca_routes PRIVATE ORBISCA_HAVE_API_V1=1)
endif()
