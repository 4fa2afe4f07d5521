#!/usr/bin/python3
"""Writes export_with_attachments.zip: the export Bitwarden saves when attachments are included, a zip holding
data.json (the plain JSON export) and the attached files under attachments/<item id>/.

The output is committed and this script does not run in CI:
    ./make_attachments_zip.py
"""
import pathlib
import zipfile

HERE = pathlib.Path(__file__).resolve().parent

DATA = """{
  "encrypted": false,
  "folders": [
    { "id": "6a7b8c90-0000-4000-8000-000000000001", "name": "Home" }
  ],
  "items": [
    {
      "id": "c4000000-0000-4000-8000-000000000001",
      "organizationId": null,
      "folderId": "6a7b8c90-0000-4000-8000-000000000001",
      "type": 1,
      "reprompt": 0,
      "name": "Router",
      "notes": "Manual attached",
      "favorite": false,
      "login": {
        "uris": [ { "match": null, "uri": "http://192.168.1.1" } ],
        "username": "admin",
        "password": "r0uter-pw",
        "totp": null
      },
      "attachments": [
        { "id": "att1", "fileName": "manual.txt", "size": "18", "sizeName": "18 Bytes" }
      ],
      "collectionIds": null
    },
    {
      "id": "c4000000-0000-4000-8000-000000000002",
      "organizationId": null,
      "folderId": null,
      "type": 2,
      "reprompt": 0,
      "name": "Insurance",
      "notes": "Policy 77-1234",
      "favorite": false,
      "secureNote": { "type": 0 },
      "collectionIds": null
    }
  ]
}
"""


def add(archive, name, text):
    info = zipfile.ZipInfo(name, date_time=(2024, 6, 1, 12, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, text)


with zipfile.ZipFile(HERE / "export_with_attachments.zip", "w") as archive:
    add(archive, "data.json", DATA)
    add(archive, "attachments/c4000000-0000-4000-8000-000000000001/manual.txt", "Hold reset 10 s.\n\n")
