// Decoder of the component-model binary format. The result keeps the definitions in the order they
// appear (instantiation walks them in that order) with every type reference already resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "component/types.hpp"

namespace pexa::wasm::component {

enum class CoreSort : uint8_t {
  Func = 0,
  Table = 1,
  Memory = 2,
  Global = 3,
  Tag = 4,
  Type = 0x10,
  Module = 0x11,
  Instance = 0x12
};
enum class Sort : uint8_t { Core, Func, Value, Type, Component, Instance };

struct SortIdx {
  Sort sort = Sort::Func;
  CoreSort core = CoreSort::Func;  // when sort == Core
  uint32_t idx = 0;
};

enum class StringEncoding : uint8_t { Utf8, Utf16, Latin1Utf16 };

struct CanonOptions {
  StringEncoding encoding = StringEncoding::Utf8;
  std::optional<uint32_t> memory;       // core memory index
  std::optional<uint32_t> realloc;      // core func index
  std::optional<uint32_t> post_return;  // core func index
  bool async = false;
  std::optional<uint32_t> callback;
};

struct Component;
using ComponentPtr = std::shared_ptr<const Component>;

struct CoreModuleDef {
  std::vector<uint8_t> bytes;
};
using CoreModulePtr = std::shared_ptr<const CoreModuleDef>;

struct CoreInstanceDef {
  bool instantiate = true;
  uint32_t module = 0;
  std::vector<std::pair<std::string, uint32_t>> args;    // import module name -> core instance
  std::vector<std::pair<std::string, SortIdx>> exports;  // inline exports (core sorts)
};

struct InstanceDef {
  bool instantiate = true;
  uint32_t component = 0;
  std::vector<std::pair<std::string, SortIdx>> args;     // instantiate: import name -> item
  std::vector<std::pair<std::string, SortIdx>> exports;  // inline exports
};

struct AliasDef {
  enum class Target : uint8_t { InstanceExport, CoreInstanceExport, Outer };
  Sort sort = Sort::Func;
  CoreSort core = CoreSort::Func;
  Target target = Target::InstanceExport;
  uint32_t instance = 0;
  std::string name;
  // Outer aliases are resolved while decoding.
  CoreModulePtr outer_module;
  ComponentPtr outer_component;
};

struct CanonDef {
  enum class Kind : uint8_t { Lift, Lower, ResourceNew, ResourceDrop, ResourceRep };
  Kind kind = Kind::Lift;
  uint32_t func = 0;  // Lift: core func; Lower: component func
  CanonOptions options;
  FuncTypePtr type;      // Lift: the declared type; Lower: the type of the lowered function
  ResourcePtr resource;  // resource built-ins
};

struct ImportDef {
  std::string name;
  ExternType type;
};

struct ExportDef {
  std::string name;
  SortIdx item;
  std::optional<ExternType> ascribed;
};

struct StartDef {
  uint32_t func = 0;
  std::vector<uint32_t> args;  // value indices
  uint32_t results = 0;
};

// One definition in section order. `index` points into the vector of its kind.
struct Item {
  enum class Kind : uint8_t {
    CoreModule,
    CoreInstance,
    Component,
    Instance,
    Alias,
    Canon,
    Import,
    Export,
    Start
  };
  Kind kind;
  uint32_t index;
};

struct Component {
  std::vector<Item> items;
  std::vector<CoreModulePtr> modules;
  std::vector<ComponentPtr> components;
  std::vector<CoreInstanceDef> core_instances;
  std::vector<InstanceDef> instances;
  std::vector<AliasDef> aliases;
  std::vector<CanonDef> canons;
  std::vector<ImportDef> imports;
  std::vector<ExportDef> exports;
  std::vector<StartDef> starts;
  // Static types of the component's own index spaces, as the decoder resolved them.
  std::vector<FuncTypePtr> func_types;
  std::vector<InstanceTypePtr> instance_types;
  ComponentTypePtr type;  // imports and exports
};

struct DecodeLimits {
  size_t max_depth = 64;  // nesting of components and type declarations
};

// True when the bytes start with the component preamble (not a core module).
bool is_component(std::span<const uint8_t> bytes);

Result<ComponentPtr> decode_component(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace pexa::wasm::component
