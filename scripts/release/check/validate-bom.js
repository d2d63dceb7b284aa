// Validates a CycloneDX JSON bill of materials, of the version bom.py
// writes, with the CycloneDX library's own validator: the format's
// published JSON schema (with the SPDX licence list and JSF it refers to)
// run by ajv, formats included. Prints what is wrong and exits 1 when it is
// not valid.
//   NODE_PATH=/usr/local/lib/rtu-register-tools/node_modules node validate-bom.js FILE
// (scripts/dev/install-deps.sh release-check installs the library there.)
'use strict';
const fs = require('fs');
const cdx = require('@cyclonedx/cyclonedx-library');

const version = cdx.Spec.Version.v1dot7;
const validator = new cdx.Validation.JsonStrictValidator(version);
validator.validate(fs.readFileSync(process.argv[2], 'utf8')).then((errors) => {
    if (errors) {
        console.log(`${process.argv[2]}: not valid CycloneDX ${version}:`);
        console.log(JSON.stringify(errors, null, 2));
        process.exit(1);
    }
    console.log(`${process.argv[2]}: valid CycloneDX ${version}`);
});
