CREATE TABLE IF NOT EXISTS `Base` (
    `name` TEXT PRIMARY KEY,
    `val` TEXT NOT NULL DEFAULT ""
);
ALTER TABLE `History` ADD `listfile` TEXT NOT NULL DEFAULT "";
ALTER TABLE `History` ADD `sourcetype` INTEGER NOT NULL DEFAULT 0;
DROP TABLE IF EXISTS `Focus`;
REPLACE INTO `Base`(name,val) VALUES('version','1');
REPLACE INTO `Base`(name,val) VALUES('focus','');
