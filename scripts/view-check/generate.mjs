// Writes the .proto files of the visual schemas that recordings for viewers use, and of every
// schema they refer to, with the generator that the npm package @foxglove/schemas ships, so that
// they are the package's definitions field for field. Each file is written under OUT as
// foxglove/NAME.proto; google.protobuf.Timestamp and Duration come with protoc.
// With a NOTICE file, each file starts with it (the committed copies in record/view/schemas carry
// the package's licence this way).
// Usage: node generate.mjs OUT [NOTICE]   (regenerating the committed copies, from the repository:
//   node BUILD/view-check/generate.mjs record/view/schemas scripts/view-check/notice.txt)
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { foxgloveMessageSchemas, foxgloveEnumSchemas, generateProto } = require(
  "@foxglove/schemas/internal",
);

// What the view conversion writes; the schemas that these refer to follow.
const roots = ["RawImage", "PointCloud", "LocationFix", "SceneUpdate", "FrameTransform", "PosesInFrame"];

const [out, noticeFile] = process.argv.slice(2);
const notice = noticeFile ? await readFile(noticeFile, "utf8") : "";
const wanted = new Set();
const visit = (name) => {
  const schema = foxgloveMessageSchemas[name];
  if (schema.protoEquivalent != undefined || wanted.has(name)) return;
  wanted.add(name);
  for (const field of schema.fields) {
    if (field.type.type === "nested") visit(field.type.schema.name);
  }
};
roots.forEach(visit);

await mkdir(`${out}/foxglove`, { recursive: true });
for (const name of [...wanted].sort()) {
  const enums = Object.values(foxgloveEnumSchemas).filter((e) => e.parentSchemaName === name);
  await writeFile(`${out}/foxglove/${name}.proto`, notice + generateProto(foxgloveMessageSchemas[name], enums));
}
console.log([...wanted].sort().join(" "));
