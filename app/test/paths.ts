// Paths of the repository for the tests (the bundles run from a temporary folder).
import path from "node:path";

export const appDir = process.env.NORVA_APP_DIR ?? path.resolve(".");
export const repoDir = path.resolve(appDir, "..");
